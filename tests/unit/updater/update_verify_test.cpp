// Release signature verification: the strict base64 unwrapping with its messages, minisign
// keys and signatures of both kinds, streamed files around the 1 MiB reading unit, and the
// configured release key. Signatures come from the test signer (libsodium) and, as an
// independent implementation, from the minisign program, which also checks the test signer.

#include "updater/update_verify.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/file.hpp"
#include "core/process.hpp"
#include "support/dev_release_key.hpp"
#include "support/manifest_app.hpp"
#include "support/release_signing.hpp"
#include "support/test_env.hpp"

namespace orvik::updater {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using testing::dev_release_key;
using testing::public_key_b64;
using testing::signature_b64;
using testing::SignOptions;

// Built during static initialization and then shared by the tests: the public key file as base64
// text, the form in which the functions under test take it.
const std::string kPub = public_key_b64(dev_release_key());

// A view, not a copy: the text must outlive the span. A temporary argument is fine inside one call
// expression, as in verify_bytes(bytes(pattern(n)), sig, pub_b64).
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Byte i is (131 * i + i / 977) mod 256: byte 1 is 131, byte 2 is 6 and byte 977 is 244. The
// second term keeps the bytes from repeating every 256, so bytes 1 MiB apart differ as well, and
// reading units that are lost, repeated or swapped change the data.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

std::string error_of(const PageResult<void>& r) { return r ? "<ok>" : r.error(); }

TEST(ReleaseKey, TheDevelopmentKeyIsTheBuildsDefault) {
    EXPECT_EQ(kPub, testing::kDevReleasePubkeyB64);
    EXPECT_EQ(kPub.size(), 152u);
}

TEST(DecodeText, WhiteSpaceAtTheEndsOnly) {
    const std::string text = base64("untrusted comment: x\nline\n");
    EXPECT_EQ(decode_text(text + "\n", "public key").value(), "untrusted comment: x\nline\n");
    EXPECT_EQ(decode_text("  \t" + text + "\r\n", "public key").value(), "untrusted comment: x\nline\n");
    EXPECT_EQ(decode_text("\xc2\xa0\xe3\x80\x80" + text + "\xe2\x80\xa8", "signature").value(),
              "untrusted comment: x\nline\n");  // U+00A0, U+3000, U+2028
    // A break inside the text is refused even though one at the end is trimmed. The message gives
    // the byte value, 10 for a newline, and its offset.
    const std::string broken = text.substr(0, 8) + "\n" + text.substr(8);
    EXPECT_EQ(decode_text(broken, "signature").error(), "signature is not valid base64: Invalid symbol 10, offset 8.");
}

TEST(DecodeText, DecoderMessages) {
    struct Case {
        std::string text;
        const char* message;
    };
    // A null message means success. The last symbol must leave its unused bits at zero: Q is 16,
    // binary 010000, and "YQ==" uses the top two bits, but R is 17 and sets a low bit, so "YR=="
    // fails. One symbol left over after groups of four can't form a byte, hence the length error
    // for 1 and 5 symbols. A wrong symbol is reported before the length, as "YWJj!" shows. Minus
    // and underscore of the URL alphabet are refused.
    const Case cases[] = {
        {"YWJj", nullptr},
        {"YWI=", nullptr},
        {"YQ==", nullptr},
        {"", nullptr},
        {"YWI", "Invalid padding"},
        {"YQ", "Invalid padding"},
        {"YQ=", "Invalid padding"},
        {"YWJjZA", "Invalid padding"},
        {"YR==", "Invalid last symbol 82, offset 1."},
        {"YWJ=", "Invalid last symbol 74, offset 2."},
        {"Y", "Invalid input length: 1"},
        {"YWJjZ", "Invalid input length: 5"},
        {"YW Jj", "Invalid symbol 32, offset 2."},
        {"YWJj-A==", "Invalid symbol 45, offset 4."},
        {"YWJj!", "Invalid symbol 33, offset 4."},
        {"=WJj", "Invalid symbol 61, offset 0."},
        {"Y=Jj", "Invalid symbol 61, offset 1."},
        {"YQ==YWJj", "Invalid symbol 61, offset 2."},
        {"YW=j", "Invalid symbol 61, offset 2."},
        {"YQ===", "Invalid symbol 61, offset 2."},
        {"YWJj_", "Invalid symbol 95, offset 4."},
        {"\xa6\xb8\x88\xc2", "Invalid symbol 166, offset 0."},
        {"YWJj\xc3\xa9==", "Invalid symbol 195, offset 4."},
    };
    for (const auto& c : cases) {
        auto r = minisign::base64_decode(c.text);
        EXPECT_EQ(r ? std::string("<ok>") : r.error(), c.message ? c.message : "<ok>") << c.text;
    }
    EXPECT_EQ(decode_text("YWI", "signature").error(), "signature is not valid base64: Invalid padding");
    EXPECT_EQ(decode_text(base64("\xff\xfe"), "public key").error(), "public key is not UTF-8");
}

TEST(KeyAndSignature, ParseFailuresInOrder) {
    const std::string sig = signature_b64(dev_release_key(), "data");
    EXPECT_TRUE(key_and_signature(sig, kPub));
    struct Case {
        std::string sig, key;
        const char* message;
    };
    const std::string bad_b64 = "YWI";
    // The key is checked before the signature. A key line holds 42 bytes, two for the algorithm,
    // eight for the key id and 32 for the key; a signature line holds 74, with 64 for the
    // signature. "Xx" plus 40 and "Eq" plus 72 keep those lengths, so only the algorithm is at
    // fault, while a global signature of 63 bytes instead of 64 is an encoding error.
    const Case cases[] = {
        {bad_b64, bad_b64, "public key is not valid base64: Invalid padding"},  // both broken: the key
        {sig, base64("\xff"), "public key is not UTF-8"},
        {sig, "", "public key: Invalid encoding in minisign data"},
        {sig, base64("only one line\n"), "public key: Invalid encoding in minisign data"},
        {sig, base64("c\nRWRPUlZJS0RFVp9I\n"), "public key: Invalid encoding in minisign data"},
        {sig, base64("c\n" + base64("Xx" + std::string(40, 'k')) + "\n"),
         "public key: This signature algorithm is not supported by this implementation"},
        {bad_b64, kPub, "signature is not valid base64: Invalid padding"},
        {base64("\xc3"), kPub, "signature is not UTF-8"},
        {base64("untrusted\n"), kPub, "signature: Invalid encoding in minisign data"},
        {base64("c\n" + base64("Eq" + std::string(72, 'k')) + "\ntrusted comment: x\n" + base64(std::string(64, 'g')) +
                "\n"),
         kPub, "signature: This signature algorithm is not supported by this implementation"},
        {base64("c\n" + base64("ED" + std::string(72, 'k')) + "\ntrusted: x\n" + base64(std::string(64, 'g')) + "\n"),
         kPub, "signature: Invalid encoding in minisign data"},
        {base64("c\n" + base64("ED" + std::string(72, 'k')) + "\ntrusted comment: x\n" + base64(std::string(63, 'g')) +
                "\n"),
         kPub, "signature: Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        auto r = key_and_signature(c.sig, c.key);
        EXPECT_EQ(r ? std::string("<ok>") : r.error(), c.message) << c.key << " / " << c.sig;
    }
}

TEST(KeyAndSignature, BytesFrom0x80UpAreNoSymbolsInsideTheFiles) {
    // libsodium 1.0.18's own decoder reads them as symbols and would give other bytes.
    const std::string sig = signature_b64(dev_release_key(), "data");
    const std::string key_text = decode_text(kPub, "public key").value();
    const std::string sig_text = decode_text(sig, "signature").value();
    // Puts two bytes over two characters of the given line, counted from 0, so the length stays
    // the same. The result is wrapped in base64 again and is still valid UTF-8, so the outer
    // checks pass and the decoder for the inner line has to refuse it. The text must have that
    // many lines, since a missing newline would send the search back to the start.
    const auto with_e_acute_at = [](std::string text, std::size_t line, std::size_t column) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < line; ++i) at = text.find('\n', at) + 1;
        text.replace(at + column, 2, "\xc3\xa9");
        return base64(text);
    };
    const auto failure = [](std::string_view signature, std::string_view key) {
        auto r = key_and_signature(signature, key);
        return r ? std::string("<ok>") : r.error();
    };
    EXPECT_EQ(failure(sig, with_e_acute_at(key_text, 1, 10)), "public key: Invalid encoding in minisign data");
    EXPECT_EQ(failure(with_e_acute_at(sig_text, 1, 10), kPub), "signature: Invalid encoding in minisign data");
    EXPECT_EQ(failure(with_e_acute_at(sig_text, 3, 10), kPub), "signature: Invalid encoding in minisign data");
}

class VerifyFiles : public ::testing::Test {
protected:
    testing::TempDir tmp_;
    fs::path write(const std::string& name, std::string_view data) {
        fs::path p = tmp_.path() / name;
        EXPECT_TRUE(file::write_file(p, data));
        return p;
    }
};

TEST_F(VerifyFiles, PrehashedAroundTheReadingUnitAndASingleFlippedByte) {
    // The sizes cover no data, exactly one unit, one unit with a single byte left over, and a
    // third unit that is 7 bytes short.
    for (std::size_t n : {std::size_t{0}, kVerifyPiece, kVerifyPiece + 1, std::size_t{3} * kVerifyPiece - 7}) {
        std::string data = pattern(n);
        const std::string sig = signature_b64(dev_release_key(), data);
        const fs::path p = write("a", data);
        EXPECT_EQ(error_of(verify_file(p, sig, kPub)), "<ok>") << n;
        EXPECT_EQ(error_of(verify_bytes(bytes(data), sig, kPub)), "<ok>") << n;
        if (n == 0) {
            // With no byte to flip, the empty file gets one byte instead and is checked after the
            // branches, which the other sizes skip.
            data = "x";  // one byte more
        } else {
            // The first, middle and last byte. At kVerifyPiece + 1 the last byte is alone in the
            // second unit, so the change lies in a short final read.
            for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                std::string flipped = data;
                flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
                write("a", flipped);
                EXPECT_EQ(error_of(verify_file(p, sig, kPub)), "The signature verification failed") << n << "@" << at;
                EXPECT_EQ(error_of(verify_bytes(bytes(flipped), sig, kPub)), "The signature verification failed");
            }
            continue;
        }
        write("a", data);
        EXPECT_EQ(error_of(verify_file(p, sig, kPub)), "The signature verification failed");
    }
}

TEST_F(VerifyFiles, LegacySignaturesPassBothChecks) {
    const std::string data = pattern(kVerifyPiece + 1);
    // A legacy signature covers the data itself and a prehashed one covers its BLAKE2b hash, so
    // this kind can't be checked from the hash and needs the whole content.
    const std::string sig = signature_b64(dev_release_key(), data, {.prehashed = false});
    EXPECT_EQ(error_of(verify_file(write("a", data), sig, kPub)), "<ok>");
    EXPECT_EQ(error_of(verify_bytes(bytes(data), sig, kPub)), "<ok>");
    std::string flipped = data;
    flipped[17] = 'q' == flipped[17] ? 'r' : 'q';
    EXPECT_EQ(error_of(verify_file(write("b", flipped), sig, kPub)), "The signature verification failed");
    EXPECT_EQ(error_of(verify_bytes(bytes(flipped), sig, kPub)), "The signature verification failed");
}

TEST_F(VerifyFiles, AnEditedTrustedCommentFails) {
    const std::string data = "release archive";
    for (bool prehashed : {true, false}) {
        std::string text = testing::signature_file(dev_release_key(), data, {.prehashed = prehashed});
        const auto at = text.find("timestamp:1700000000");
        ASSERT_NE(at, std::string::npos);
        // Swaps 20 characters for 20, so just the last digit changes. The signature of the data
        // still fits; the failure comes from the global signature, which covers that signature and
        // the trusted comment.
        text.replace(at, 20, "timestamp:1700000001");
        EXPECT_EQ(error_of(verify_bytes(bytes(data), base64(text), kPub)), "The signature verification failed");
        EXPECT_EQ(error_of(verify_file(write("a", data), base64(text), kPub)), "The signature verification failed");
    }
}

TEST_F(VerifyFiles, AnotherKeyFailsBeforeTheFileIsRead) {
    // The second argument is the key id, which the signature carries; comparing it with the id in
    // the public key settles this case without the data.
    const auto other = testing::signing_key("another-release-key-seed-0000001", "OTHERKEY");
    for (bool prehashed : {true, false}) {
        const std::string sig = signature_b64(other, "data", {.prehashed = prehashed});
        // The file does not exist: reading it would fail with another message.
        EXPECT_EQ(error_of(verify_file(tmp_.path() / "missing", sig, kPub)),
                  "The signature was created with a different key than the one provided");
        EXPECT_EQ(error_of(verify_bytes(bytes("data"), sig, kPub)),
                  "The signature was created with a different key than the one provided");
    }
    // The same key id with other key material: the signature itself fails.
    const auto same_id = testing::signing_key("another-release-key-seed-0000001", "ORVIKDEV");
    EXPECT_EQ(error_of(verify_bytes(bytes("data"), signature_b64(same_id, "data"), kPub)),
              "The signature verification failed");
}

TEST_F(VerifyFiles, AMissingFileGivesTheSystemsMessageAlone) {
    // Both kinds must give the same bare message. The key ids match here, so the check gets as far
    // as opening the file.
    const std::string sig = signature_b64(dev_release_key(), "x");
    EXPECT_EQ(error_of(verify_file(tmp_.path() / "missing", sig, kPub)), "No such file or directory (os error 2)");
    const std::string legacy = signature_b64(dev_release_key(), "x", {.prehashed = false});
    EXPECT_EQ(error_of(verify_file(tmp_.path() / "missing", legacy, kPub)), "No such file or directory (os error 2)");
}

// The minisign program: its signatures pass our checks, and it accepts the test signer's.
class MinisignProgram : public VerifyFiles {
protected:
    static process::Output run(std::vector<std::string> args) {
        // Stdin is null so the program can't wait for input, and both outputs are piped so the
        // caller can show them after a failure.
        process::Command cmd("minisign");
        cmd.args(args)
            .set_stdin(process::Stdio::null())
            .set_stdout(process::Stdio::piped())
            .set_stderr(process::Stdio::piped());
        auto out = async::block_on(async::Runtime::global(), process::run(std::move(cmd)));
        if (!out) ADD_FAILURE() << "minisign: " << out.error().render();
        // The test has been marked failed already at this point; a default Output lets the caller
        // go on without touching a missing value.
        return out.value_or(process::Output{});
    }
};

TEST_F(MinisignProgram, ItsSignaturesPassAndItAcceptsOurs) {
    const fs::path pub = tmp_.path() / "pub", sec = tmp_.path() / "sec";
    // -W makes a key without a password, which matters because the program gets no input here.
    ASSERT_TRUE(run({"-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}).status.success());
    // The program writes plain minisign files, while the checks expect the whole file wrapped in
    // base64 once more.
    const std::string pub_b64 = base64(file::read(pub).value());
    for (std::size_t n : {std::size_t{0}, kVerifyPiece + 1}) {
        const fs::path data = write("data", pattern(n));
        for (bool legacy : {false, true}) {
            // The trusted comment holds a character outside ASCII, so its UTF-8 bytes must reach
            // the signature check unchanged.
            std::vector<std::string> sign{"-S", "-s", sec.string(), "-m", data.string(), "-t", "trusted \xc3\xa9 text"};
            if (legacy) sign.push_back("-l");
            ASSERT_TRUE(run(sign).status.success());
            // The program puts its signature beside the data as data.minisig, and the next round
            // writes over it.
            const std::string sig = base64(file::read(data.string() + ".minisig").value());
            EXPECT_EQ(error_of(verify_file(data, sig, pub_b64)), "<ok>") << n << legacy;
            EXPECT_EQ(error_of(verify_bytes(bytes(pattern(n)), sig, pub_b64)), "<ok>") << n << legacy;
            EXPECT_EQ(error_of(verify_file(data, sig, kPub)),
                      "The signature was created with a different key than the one provided");
        }

        // Ours, both kinds, checked by the program against the development key.
        const fs::path dev_pub = write("dev.pub", testing::public_key_file(dev_release_key()));
        for (bool prehashed : {true, false}) {
            // This replaces the program's own signature, so the -x file read below is the test
            // signer's.
            write("data.minisig", testing::signature_file(dev_release_key(), pattern(n), {.prehashed = prehashed}));
            auto v =
                run({"-V", "-p", dev_pub.string(), "-m", data.string(), "-x", (tmp_.path() / "data.minisig").string()});
            EXPECT_TRUE(v.status.success()) << n << prehashed << v.stderr_text;
        }
    }
}

TEST(ReleasePubkey, FromTheConfiguration) {
    testing::TempDir tmp;
    EXPECT_EQ(updater::release_pubkey(testing::make_app_with_manifest(tmp.path())).value(), kPub);
    EXPECT_EQ(updater::release_pubkey(testing::make_app(tmp.path())).error(),
              "the updater public key is missing from the app config");  // no configuration at all
    struct Case {
        json::Value plugins;
        const char* result;
    };
    // A member of the wrong type counts as missing: a number for pubkey and an array for updater
    // give the same message as no updater at all. The result column holds either the key or the
    // error.
    const Case cases[] = {
        {json::Value::object(), "the updater public key is missing from the app config"},
        {json::Value::parse(R"({"updater":{"pubkey":7}})"), "the updater public key is missing from the app config"},
        {json::Value::parse(R"({"updater":[]})"), "the updater public key is missing from the app config"},
        {json::Value::parse(R"({"updater":{"endpoints":[]}})"),
         "the updater public key is missing from the app config"},
        {json::Value::parse(R"({"updater":{"pubkey":""}})"), ""},
    };
    for (const auto& c : cases) {
        AppHandle app = testing::make_app_with_manifest(
            tmp.path(), [&](shell::AppContext& ctx) { ctx.config.plugins = c.plugins; });
        auto key = updater::release_pubkey(app);
        EXPECT_EQ(key ? *key : key.error(), c.result) << c.plugins.dump();
    }
    EXPECT_EQ(error_of(verify_bytes(bytes("x"), signature_b64(dev_release_key(), "x"), "")),
              "public key: Invalid encoding in minisign data");
}

}  // namespace
}  // namespace orvik::updater
