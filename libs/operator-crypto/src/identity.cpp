#include "operator_crypto/identity.hpp"

#include <unistd.h>

#include <array>

#include "core/file.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace orvik::identity {

IdentityFile IdentityFile::new_software(std::string priv_pkcs8_pem, std::string pubkey_b64) {
    IdentityFile f;
    f.version = IDENTITY_FORMAT_VERSION;
    f.key_backend = crypto::BackendKind::software;
    f.priv_pkcs8_pem = std::move(priv_pkcs8_pem);
    f.pubkey_b64 = std::move(pubkey_b64);
    return f;
}

IdentityFile IdentityFile::new_hardware(crypto::BackendKind backend, std::string key_ref, std::string pubkey_b64) {
    IdentityFile f;
    f.version = IDENTITY_FORMAT_VERSION;
    f.key_backend = backend;
    f.key_ref = std::move(key_ref);
    f.pubkey_b64 = std::move(pubkey_b64);
    return f;
}

IdentityFile IdentityFile::to_hardware(crypto::BackendKind backend, std::string new_key_ref,
                                       std::string new_pubkey_b64) && {
    IdentityFile f = std::move(*this);
    f.version = IDENTITY_FORMAT_VERSION;
    f.key_backend = backend;
    f.key_ref = std::move(new_key_ref);
    f.pubkey_b64 = std::move(new_pubkey_b64);
    f.priv_pkcs8_pem.reset();
    return f;
}

Result<std::string> IdentityFile::to_bytes() const {
    try {
        json::Value v = json::Value::object();
        if (version) v["version"] = *version;
        v["key_backend"] = std::string(crypto::to_text(key_backend));
        v["key_ref"] = key_ref;
        // The key stays out of the document, whose buffers and printer would keep copies of it
        // that nothing wipes: an empty string holds its place and the key is written into it
        // below, in the result's one buffer.
        if (priv_pkcs8_pem) v["priv_pkcs8_pem"] = "";
        if (pubkey_b64) v["pubkey_b64"] = *pubkey_b64;
        v["op_ids"] = json::Value::object();
        for (const auto& [project, op_id] : op_ids) v["op_ids"][project] = op_id;
        v["op_key_ids"] = json::Value::object();
        for (const auto& [project, key_id] : op_key_ids) v["op_key_ids"][project] = key_id;
        v["host_pins"] = json::Value::object();
        for (const auto& [project, pin] : host_pins)
            v["host_pins"][project] = {{"machine_id", pin.machine_id}, {"machine_pubkey", pin.machine_pubkey}};
        std::string doc = json::pretty(v);
        if (!priv_pkcs8_pem) return doc;
        const std::string_view key = *priv_pkcs8_pem;
        if (!text::valid_utf8(key))
            return fail(Error("the private key is not UTF-8 text").context("serialize operator identity"));
        // The first member at the top level after fixed names and values in quotes, so the
        // first match is the placeholder.
        constexpr std::string_view slot = "\n  \"priv_pkcs8_pem\": \"\"";
        const std::size_t value_at = doc.find(slot) + slot.size() - 2;
        std::string out;
        out.reserve(doc.size() - 2 + json::string_size(key));
        out.append(doc, 0, value_at);
        json::append_string(out, key);
        out.append(doc, value_at + 2);
        return out;
    } catch (const std::exception& e) {
        return fail(Error(e.what()).context("serialize operator identity"));
    }
}

namespace {

Status read_string_map(json::Reader& r, std::map<std::string, std::string>& out) {
    out.clear();
    return r.map([&out](json::Reader& rr, std::string key) -> Status {
        auto value = rr.string();
        if (!value) return fail(std::move(value.error()));
        out.insert_or_assign(std::move(key), std::move(*value));  // a repeated id keeps its last value
        return {};
    });
}

Status read_pin(json::Reader& r, HostPin& pin) {
    const std::array<json::Field, 2> fields = {
        json::bind_field("machine_id", true, pin.machine_id),
        json::bind_field("machine_pubkey", true, pin.machine_pubkey),
    };
    return r.object("HostPin", fields);
}

}  // namespace

Result<IdentityFile> parse_identity_file(std::string_view bytes) {
    IdentityFile f;
    const std::array<json::Field, 8> fields = {
        json::Field{"version", false,
                    [&f](json::Reader& r) -> Status {
                        if (r.take_null()) {
                            f.version.reset();
                            return {};
                        }
                        auto v = r.u32();
                        if (!v) return fail(std::move(v.error()));
                        f.version = *v;
                        return {};
                    }},
        json::Field{"key_backend", false,
                    [&f](json::Reader& r) -> Status {
                        auto idx = r.variant("BackendKind", crypto::BACKEND_KIND_TEXTS);
                        if (!idx) return fail(std::move(idx.error()));
                        f.key_backend = static_cast<crypto::BackendKind>(*idx);
                        return {};
                    }},
        json::bind_field("key_ref", false, f.key_ref),
        json::bind_field("priv_pkcs8_pem", false, f.priv_pkcs8_pem),
        json::bind_field("pubkey_b64", false, f.pubkey_b64),
        json::Field{"op_ids", false, [&f](json::Reader& r) { return read_string_map(r, f.op_ids); }},
        json::Field{"op_key_ids", false, [&f](json::Reader& r) { return read_string_map(r, f.op_key_ids); }},
        json::Field{"host_pins", false,
                    [&f](json::Reader& r) -> Status {
                        f.host_pins.clear();
                        return r.map([&f](json::Reader& rr, std::string key) -> Status {
                            HostPin pin;
                            if (auto s = read_pin(rr, pin); !s) return fail(std::move(s.error()));
                            f.host_pins.insert_or_assign(std::move(key), std::move(pin));
                            return {};
                        });
                    }},
    };
    if (auto s = json::parse_object(bytes, "IdentityFile", fields); !s) {
        if (f.priv_pkcs8_pem) text::wipe(*f.priv_pkcs8_pem);
        return fail(std::move(s.error()).context("parse operator identity"));
    }
    // Older and newer files alike are read as the current format.
    f.version = IDENTITY_FORMAT_VERSION;
    return f;
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temp = path;
    temp += ".tmp." + std::to_string(::getpid());
    auto written = file::write_atomic({.target = path, .temp = temp, .sync = true}, bytes);
    // The caller names the step; only the operating system's error goes up.
    if (!written) return fail(written.error().cause());
    return {};
}

}  // namespace orvik::identity
