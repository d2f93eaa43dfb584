#pragma once
// The page's commands: the dispatcher that the window shell hands every invocation that
// passed its permission check, the command table, and the small bodies that have no other
// home (restart, opening a link, the unsaved-work flag).
//
// A command is in place (its body runs on the main thread before the dispatcher returns) or
// a task (its body runs on the asynchronous runtime and answers from there). Its parameters
// are listed in its table entry in the order they are taken: page arguments by their key
// (text, bool, optional text) and shared state by name (app, sup, rt, supUrl). The first one
// that cannot be taken is answered with an argument or missing-state error and the body does
// not run. A body answers with its result as JSON (null when it has none) or an error text.
//
// Adding a command takes three steps:
//   1. a body: a function whose parameters are the entry's parameters in the same order,
//      with these types: text → std::string, flag → bool, optional_text →
//      std::optional<std::string>, app → AppHandle, sup → state::SharedSupervisor,
//      rt → state::SharedStartupError, sup_url → commands::SharedServerAccess. It returns
//      shell::Answer (in place) or async::Task<shell::Answer> (task), the error side being
//      the text the page's call fails with (for_page(error) for an Error). Put it in the
//      module it belongs to.
//   2. one line in the table in commands.cpp (the entries of one group together):
//        task<&updater::page::check_for_update>("check_for_update", app),
//        in_place<&set_unsaved_work>("set_unsaved_work", flag("unsaved")),
//      A name the table does not hold is unknown to the dispatcher.
//   3. the name in the permission set: kProgramCommands in config/permissions.cpp, with the
//      array's size. The shell refuses a name the set does not grant before any handler sees
//      it ("Command <name> not allowed by ACL"): leave it out only for a command no page may
//      call. GrantedCommands.EveryGrantedNameHasAHandler fails for a granted name that has
//      no handler; AccessTable.HoldsTheGrantedNamesWithThreeGrantsEach counts the names.
// A facility's command ("updater.check") is the same but for its places: its line goes in
// facility_table in commands.cpp under its full name, and the name in kModuleCommands.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"
#include "shell/shell.hpp"

namespace orvik::supervisor_server {
struct ServerAccess;
}

namespace orvik::commands {

// A command's answer: its result as JSON, or the error text the page's call fails with.
using shell::Answer;

// The control server's address and token, registered once the start-up task has bound it and
// never changed; never registered when the bind fails (the commands that take it are then
// refused before they run).
using SharedServerAccess = std::shared_ptr<supervisor_server::ServerAccess>;

// The dispatcher: true when `inv.command` is one of the table's names, byte for byte (the
// invocation is then answered, at once or by the task it started); false otherwise, and
// nothing is answered. Main thread; never fails, never logs.
bool invoke_handler(const AppHandle& app, shell::Invocation& inv);

// The table's names in table order, and whether a name runs in place (tests).
std::span<const std::string_view> command_names();
bool runs_in_place(std::string_view name);

// The updater and link-opening facilities' commands ("updater.check", "opener.open", ...)
// for the window shell's module table (ShellOptions::module_commands). They take their
// parameters and answer as the table's task commands do.
std::vector<std::pair<std::string, shell::ModuleCommand>> facility_commands();

// ---------------------------------------------------------------------------------------
// Bodies of this module

// Asks the window shell to restart the program: from the main thread it relaunches at once
// and this process ends, and nothing is answered. When the children must be stopped first
// (desktop::relaunch_after_exit), the page gets null and the relaunch follows the exit.
Answer restart_app(AppHandle app);
// Stores the page's unsaved-work flag for the quit handshake.
Answer set_unsaved_work(bool unsaved);
// The quit handshake's answers.
Answer quit_hold(AppHandle app, bool show);
Answer quit_cancel();
Answer quit_proceed(AppHandle app);

// Opens a web or mail link in the user's default browser or mail program. Only http, https
// and mailto links are opened; anything else is refused and nothing is started.
async::Task<Answer> open_external(std::string url);

// The desktop's link opener, looked up in PATH.
inline constexpr std::string_view kOpener = "xdg-open";
// How long open_external waits for the opener to report; an opener still running after
// that (a browser that stays in the foreground) counts as having opened the link.
inline constexpr async::Duration kOpenerWait = std::chrono::seconds(10);

// The link-opening facility's open: `target` as open_external opens it; a chosen program
// (`program`) is refused, links open only with the desktop's default.
async::Task<Answer> open_with(std::string target, std::optional<std::string> program);

// Whether open_external accepts the text: an absolute http or https URL with a host, or a
// mailto URL.
bool is_openable_link(std::string_view url);

}  // namespace orvik::commands
