// The operator signing routes: the Qorlan server and the Ferrowick agent have commands and
// attestations signed by the operator identity without ever holding its keys, and read the
// operator's public key and a project's pinned Host. No locks of their own (all signing
// passes through the operator runtime's session slot), no logging.

#include "control_server/routes.hpp"
#include "operator/operator_key.hpp"
#include "stacks/pair.hpp"
#include "stacks/paths.hpp"

namespace orvik::supervisor_server {

namespace {

// Turns JSON bodies into requests to the operator runtime and its results back into JSON answers.
// signing_route picks the handler by exact method and path; the two signing handlers parse the
// body, look up the project's operator id under the data folder, get the runtime for that folder
// and await the signature. The pinned-host and public-key handlers only look values up and sign
// nothing. A project not set up for an envelope is marked by a flag in SignFailure, which
// sign_failure_response turns into 409 instead of 500.
SignFailure not_enrolled(std::string text) { return SignFailure{Error(std::move(text)), true}; }

}  // namespace

// The fields are bound to the members of b, so parse_record fills b in place. The flag marks a
// required key: a body without session_id or step_up still parses, leaving session_id empty and
// step_up false, while one without command is an error.
Result<SignBody> parse_sign_body(std::string_view body) {
    SignBody b;
    const std::array fields{
        json::bind_field("project_id", true, b.project_id), json::bind_field("cmd_type", true, b.cmd_type),
        json::bind_field("command", true, b.command),       json::bind_field("session_id", false, b.session_id),
        json::bind_field("step_up", false, b.step_up),
    };
    if (auto st = json::parse_record(body, "SignBody", fields); !st) return fail(std::move(st.error()));
    return b;
}

Result<SignAttestBody> parse_sign_attest_body(std::string_view body) {
    SignAttestBody b;
    // machine_id is required here, unlike in SignBody, since sign_attestation has no pin or
    // pairing to fall back on.
    const std::array fields{
        json::bind_field("project_id", true, b.project_id),
        json::bind_field("browser_pubkey", true, b.browser_pubkey),
        json::bind_field("browser_session_nonce", true, b.browser_session_nonce),
        json::bind_field("machine_id", true, b.machine_id),
        json::bind_field("step_up", false, b.step_up),
    };
    if (auto st = json::parse_record(body, "SignAttestBody", fields); !st) return fail(std::move(st.error()));
    return b;
}

Task<Expected<json::Value, SignFailure>> sign_envelope(const AppHandle& app, std::string_view body) {
    auto parsed = parse_sign_body(body);
    // not_enrolled stays false for a body that does not parse, so this ends as a 500 and not as
    // the 409 kept for missing enrolment.
    if (!parsed) co_return std::unexpected(SignFailure{std::move(parsed.error()).context("parse sign_envelope body")});
    SignBody& b = *parsed;
    auto dir = paths::data_dir(app);
    if (!dir) co_return std::unexpected(SignFailure{std::move(dir.error())});
    auto op_id = operator_key::operator_id_for(*dir, b.project_id);
    if (!op_id)
        co_return std::unexpected(not_enrolled(fmt::format("no operator bootstrapped for project {}", b.project_id)));

    // The pinned Host first; this machine's pairing only without a pin.
    std::string machine_id;
    // With a pin for machine A and a pairing for machine B, the envelope is signed for A. Having
    // neither counts as not enrolled, because the command must name a target machine.
    if (auto pin = operator_key::pinned_host(*dir, b.project_id)) {
        machine_id = pin->machine_id;
    } else if (auto machine = pair::load_machine_config(app)) {
        machine_id = machine->machine_id;
    } else {
        co_return std::unexpected(not_enrolled(
            fmt::format("no pinned host for project {} and machine not paired (no machine.json)", b.project_id)));
    }

    auto runtime = operator_key::runtime(*dir);
    if (!runtime) co_return std::unexpected(SignFailure{std::move(runtime.error())});
    // The body is only a view, but the command takes over the parsed values, so the signing does
    // not lean on the caller's buffer while it is awaited. The fields moved here must not be read
    // afterwards.
    crypto::CommandToSign command{
        .op_id = std::move(*op_id),
        .cmd_type = std::move(b.cmd_type),
        .command = std::move(b.command),
        .machine_id = std::move(machine_id),
        .session_id = std::move(b.session_id),
        .step_up = b.step_up,
    };
    auto envelope = co_await (*runtime)->sign(std::move(command));
    if (!envelope) co_return std::unexpected(SignFailure{std::move(envelope.error())});
    // A throw from the conversion becomes an ordinary failure, so the route still answers with a
    // 500 instead of the exception leaving the coroutine.
    try {
        co_return crypto::to_json_value(*envelope);
    } catch (const std::exception& e) {
        co_return std::unexpected(SignFailure{Error(e.what()).context("serialize operator envelope")});
    }
}

Task<Result<json::Value>> sign_attestation(const AppHandle& app, std::string_view body) {
    auto parsed = parse_sign_attest_body(body);
    if (!parsed) co_return fail(std::move(parsed.error()).context("parse sign_attestation body"));
    SignAttestBody& b = *parsed;
    auto dir = paths::data_dir(app);
    if (!dir) co_return fail(std::move(dir.error()));
    auto op_id = operator_key::operator_id_for(*dir, b.project_id);
    // This is a plain error without the flag: a project with no operator gives 500 here, where
    // sign_envelope gives 409.
    if (!op_id) co_return fail("no operator bootstrapped for project {}", b.project_id);
    auto runtime = operator_key::runtime(*dir);
    if (!runtime) co_return fail(std::move(runtime.error()));
    // The machine id is the caller's: no pin and no machine file here.
    crypto::AttestationToSign request{
        .op_id = std::move(*op_id),
        .browser_pubkey = std::move(b.browser_pubkey),
        .browser_session_nonce = std::move(b.browser_session_nonce),
        .machine_id = std::move(b.machine_id),
        .step_up = b.step_up,
    };
    auto attestation = co_await (*runtime)->sign_attestation(std::move(request));
    if (!attestation) co_return fail(std::move(attestation.error()));
    try {
        co_return crypto::to_json_value(*attestation);
    } catch (const std::exception& e) {
        co_return fail(Error(e.what()).context("serialize client attestation"));
    }
}

Result<json::Value> pinned_host_ep(const AppHandle& app, std::string_view body) {
    std::string project_id;
    const std::array fields{json::bind_field("project_id", true, project_id)};
    if (auto st = json::parse_record(body, "PinnedHostBody", fields); !st) {
        return fail(std::move(st.error()).context("parse pinned_host body"));
    }
    auto dir = paths::data_dir(app);
    if (!dir) return fail(std::move(dir.error()));
    // Both keys are set in either branch, so a caller tells a missing pin by null values, not by
    // absent keys or an error status.
    json::Value v = json::Value::object();
    if (auto pin = operator_key::pinned_host(*dir, project_id)) {
        v["machine_id"] = pin->machine_id;
        v["machine_pubkey"] = pin->machine_pubkey;
    } else {
        v["machine_id"] = nullptr;
        v["machine_pubkey"] = nullptr;
    }
    return v;
}

Result<std::pair<std::string, crypto::BackendKind>> operator_pubkey(const AppHandle& app) {
    auto dir = paths::data_dir(app);
    if (!dir) return fail(std::move(dir.error()));
    auto runtime = operator_key::runtime(*dir);
    if (!runtime) return fail(std::move(runtime.error()));
    // The key comes straight from the runtime's signer, so nothing is awaited. No project id is
    // needed, because the runtime is chosen by the data folder alone.
    auto key = (*runtime)->signer->pubkey_b64();
    if (!key) return fail(std::move(key.error()));
    return std::pair{std::move(*key), (*runtime)->backend};
}

Response sign_failure_response(std::string_view label, const SignFailure& failure) {
    if (failure.not_enrolled) {
        json::Value v = json::Value::object();
        v["error"] = "operator_not_enrolled";
        v["message"] = user_text(failure.error);
        return Response{.status = 409, .content_type = "application/json", .headers = {}, .body = sorted_compact(v)};
    }
    // The failure is const, so its error is copied before the label goes on top. A body that does
    // not parse reads "sign_envelope: parse sign_envelope body: ..." in the answer.
    return err_response(500, Error(failure.error).context(std::string(label)));
}

Task<std::optional<Response>> signing_route(const AppHandle& app, std::string_view method, std::string_view path,
                                            std::string_view body) {
    auto labelled = [](std::string_view label, const Result<json::Value>& r) {
        return r ? ok(*r) : err_response(500, Error(r.error()).context(std::string(label)));
    };
    if (method == "POST" && path == "/sign_envelope") {
        auto r = co_await sign_envelope(app, body);
        co_return r ? ok(*r) : sign_failure_response("sign_envelope", r.error());
    }
    if (method == "POST" && path == "/sign_attestation") {
        auto r = co_await sign_attestation(app, body);
        co_return labelled("sign_attestation", r);
    }
    if (method == "POST" && path == "/pinned_host") co_return labelled("pinned_host", pinned_host_ep(app, body));
    if (method == "GET" && path == "/operator_pubkey") {
        auto r = operator_pubkey(app);
        if (!r) co_return err_response(500, std::move(r.error()).context("operator_pubkey"));
        json::Value v = json::Value::object();
        v["pubkey"] = r->first;
        v["backend"] = std::string(crypto::to_text(r->second));
        co_return ok(v);
    }
    // No answer leaves the request to the caller. GET /sign_envelope ends here just as an unknown
    // path does, since each test needs method and path together.
    co_return std::nullopt;
}

}  // namespace orvik::supervisor_server
