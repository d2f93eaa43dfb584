/*
 * Stores a shared context in the handle only after the optional edit has run, so a later lookup
 * through the handle finds the edited context.
 */
#include "support/manifest_app.hpp"

#include <memory>

#include "config/manifest.hpp"
#include "support/test_env.hpp"

namespace orvik::testing {

AppHandle make_app_with_manifest(const std::filesystem::path& root,
                                 const std::function<void(shell::AppContext&)>& edit) {
    AppHandle app = make_app(root);
    auto context = std::make_shared<shell::AppContext>(run::inner());
    if (edit) edit(*context);
    app.manage(std::move(context));  // without a shell, context() finds it here
    return app;
}

}  // namespace orvik::testing
