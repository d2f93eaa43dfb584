#include "desktop/operator_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "core/http.hpp"
#include "core/http_status.hpp"
#include "core/text.hpp"
#include "operator/operator_key.hpp"
#include "stacks/pair.hpp"
#include "stacks/paths.hpp"

namespace orvik::operator_commands {

namespace {

// The operator runtime's public key, or "operator key: ..." over the failure.
Result<std::string> operator_key_b64(const std::filesystem::path& data_dir) {
    auto rt = operator_key::runtime(data_dir);
    if (!rt) return fail(std::move(rt.error()).context("operator key"));
    auto key = (*rt)->signer->pubkey_b64();
    if (!key) return fail(std::move(key.error()).context("operator key"));
    return key;
}

// The member as text; absent when it is missing or of another type.
std::optional<std::string> text_member(const json::Value& v, const char* name) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first `n` characters of a text (whole UTF-8 sequences).
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) (void)text::next_scalar(s, pos);
    return std::string(s.substr(0, pos));
}

}  // namespace

async::Task<Answer> operator_pubkey(AppHandle app) {
    auto dir = paths::data_dir(app);
    if (!dir) co_return for_page(dir.error());
    auto key = operator_key_b64(*dir);
    if (!key) co_return for_page(key.error());
    co_return *key;
}

async::Task<Answer> operator_bootstrap(std::string project_id, std::string token, AppHandle app,
                                       state::SharedSupervisor sup) {
    return bootstrap_with_timeout(std::move(project_id), std::move(token), std::move(app), std::move(sup),
                                  kBootstrapTimeout);
}

async::Task<Answer> bootstrap_with_timeout(std::string project_id, std::string token, AppHandle app,
                                           state::SharedSupervisor sup, async::Duration timeout) {
    const std::string trimmed(text::trim_white_space(token));
    if (trimmed.empty()) co_return std::unexpected(std::string("bootstrap token required"));
    auto dir = paths::data_dir(app);
    if (!dir) co_return for_page(dir.error());
    auto key = operator_key_b64(*dir);
    if (!key) co_return for_page(key.error());

    std::optional<machine_supervisor::ProxyTarget> target;
    {
        auto guard = co_await sup->lock();
        target = co_await guard->project_proxy_target(project_id);
    }
    if (!target) co_return std::unexpected(std::string("project not running"));

    // Members in byte order of their names, no white space.
    json::Value body = json::Value::object();
    body["bootstrap_token"] = trimmed;
    body["identity_pubkey"] = *key;

    http::Request request(target->host_url + std::string(kBootstrapPath), "POST");
    request.headers = {
        {"X-Zelk-Key", target->zelk_secret_key},
        {std::string(kDecryptedByHeader), std::string(kDecryptedBy)},
        {"Content-Type", "application/json"},
    };
    request.body = json::compact(body);
    request.max_redirects = 0;
    request.use_proxy = false;
    request.total_timeout = timeout;
    http::CappedAnswer sent;
    {
        // One client for this one request.
        http::Client client;
        sent = co_await http::send_capped(client, std::move(request), kMaxBootstrapAnswer);
    }
    if (!sent.status) {
        if (sent.sent) co_return std::unexpected(std::string("bootstrap request: no answer from the Host"));
        co_return for_page(sent.sent.error().context("bootstrap request"));
    }
    const int status = *sent.status;
    json::Value answer;  // null unless the whole body arrived and is JSON
    if (sent.body) {
        if (auto parsed = json::parse(*sent.body)) answer = std::move(*parsed);
    }

    if (status < 200 || status > 299) {
        std::string message = text_member(answer, "error").value_or("bootstrap failed");
        co_return std::unexpected(fmt::format("{} ({})", message, http::status_text(status)));
    }
    std::optional<std::string> operator_id = text_member(answer, "operator_id");
    if (!operator_id) co_return std::unexpected(std::string("Host returned no operator_id"));
    if (auto s = operator_key::set_operator_id(*dir, project_id, *operator_id); !s) {
        co_return for_page(s.error().context("persist operator id"));
    }
    if (std::optional<std::string> key_id = text_member(answer, "key_id")) {
        // The operator id is what the page needs; a key id that can't be kept is not fatal.
        (void)operator_key::set_op_key_id(*dir, project_id, *key_id);
    }
    json::Value result = json::Value::object();
    result["operator_id"] = *operator_id;
    co_return result;
}

async::Task<Answer> record_owner_enrollment(std::string project_id, std::string receipt, AppHandle app) {
    std::optional<operator_key::ReceiptBlob> blob = operator_key::parse_receipt_blob(text::trim_white_space(receipt));
    if (!blob)
        co_return std::unexpected(
            std::string("Not a valid enrollment receipt — copy the whole receipt the Host printed."));
    auto dir = paths::data_dir(app);
    if (!dir) co_return for_page(dir.error());
    auto pinned = operator_key::pin_host(*dir, project_id, blob->machine_id, blob->machine_pubkey);
    if (!pinned) co_return for_page(pinned.error().context("pin host"));
    if (pinned->kind == operator_key::PinOutcome::Mismatch) {
        const std::string stored = pinned->stored ? pinned->stored->machine_pubkey : std::string();
        co_return std::unexpected(fmt::format(
            "This project is already pinned to a DIFFERENT Host machine key (pinned {}…) — aborting; investigate a "
            "possible impostor.",
            first_chars(stored, 12)));
    }
    if (auto s = operator_key::set_operator_id(*dir, project_id, blob->op_id); !s) {
        co_return for_page(s.error().context("persist operator id"));
    }
    json::Value result = json::Value::object();
    result["operator_id"] = blob->op_id;
    result["machine_id"] = blob->machine_id;
    co_return result;
}

async::Task<Answer> operator_upgrade_to_hardware(std::string project_id, AppHandle app, state::SharedSupervisor) {
    auto dir = paths::data_dir(app);
    if (!dir) co_return for_page(dir.error());
    std::optional<crypto::BackendKind> backend = operator_key::current_backend(*dir);
    if (!backend) co_return std::unexpected(std::string("No operator identity on this device yet."));
    if (*backend != crypto::BackendKind::software)
        co_return std::unexpected(std::string("This device already uses a hardware operator key."));
    if (!operator_key::operator_id_for(*dir, project_id))
        co_return std::unexpected(std::string("No operator bootstrapped for this project yet."));
    if (!pair::load_machine_config(app))
        co_return std::unexpected(std::string("This machine is not paired (no machine.json)."));
    co_return std::unexpected(std::string("This build has no hardware key backend for the current platform."));
}

}  // namespace orvik::operator_commands
