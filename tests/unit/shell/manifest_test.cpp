/*
 * Checks the configuration and embedded files that the program is built with against expected
 * values and against the source tree. The suite builds one application context, and its tests read
 * the identity, window, security, updater, icon and asset data from it. Embedded data is compared
 * after decoding: icon pixels with the PNG, and the decompressed page with its source. A small
 * WOFF2 reader takes the font apart so that single tables can be inspected. The decompressor is
 * also given damaged streams and wrong sizes, which it must refuse.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "config/embedded.hpp"
#include "config/manifest.hpp"
#include "support/test_env.hpp"
#include "support/versions.hpp"

namespace shell = orvik::shell;
namespace versions = orvik::testing::versions;

namespace {

// A file that cannot be opened gives an empty vector and no error, so a missing source shows up as
// a failed comparison in the caller. Binary mode keeps the bytes unchanged.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tables of a WOFF2 font (tag -> bytes as stored, after brotli), read from its
// header and table directory.
std::map<std::string, std::vector<std::uint8_t>> woff2_tables(const std::vector<std::uint8_t>& font) {
    // Tags coded by their index in the directory's flags.
    static constexpr std::array<std::string_view, 63> kKnownTags = {
        "cmap", "head", "hhea", "hmtx", "maxp", "name", "OS/2", "post", "cvt ", "fpgm", "glyf", "loca", "prep",
        "CFF ", "VORG", "EBDT", "EBLC", "gasp", "hdmx", "kern", "LTSH", "PCLT", "VDMX", "vhea", "vmtx", "BASE",
        "GDEF", "GPOS", "GSUB", "EBSC", "JSTF", "MATH", "CBDT", "CBLC", "COLR", "CPAL", "SVG ", "sbix", "acnt",
        "avar", "bdat", "bloc", "bsln", "cvar", "fdsc", "feat", "fmtx", "fvar", "gvar", "hsty", "just", "lcar",
        "mort", "morx", "opbd", "prop", "trak", "Zapf", "Silf", "Glat", "Gloc", "Feat", "Sill"};
    // The read position is shared by need() and base128(). The u16 and u32 readers take absolute
    // offsets and leave it alone.
    std::size_t pos = 0;
    // Call this before reading at the position: operator[] and the iterators used below do no
    // bounds check of their own.
    auto need = [&](std::size_t n) {
        if (pos + n > font.size()) throw std::runtime_error("WOFF2 data ends early");
    };
    // WOFF2 numbers are big-endian. Here at() does the bounds check and throws when the offset is
    // past the end.
    auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(font.at(at) << 8 | font.at(at + 1)); };
    auto u32 = [&](std::size_t at) { return u16(at) << 16 | u16(at + 2); };
    // Each byte carries seven bits, the most significant group first, and a set high bit means
    // another byte follows. The bytes 0x81 0x00 give 1, then 1 << 7 | 0 = 128.
    auto base128 = [&]() {
        std::uint32_t v = 0;
        for (int i = 0; i < 5; ++i) {
            need(1);
            const std::uint8_t b = font[pos++];
            v = v << 7 | (b & 0x7F);
            if ((b & 0x80) == 0) return v;
        }
        throw std::runtime_error("UIntBase128 longer than 5 bytes");
    };
    // The fixed header takes 48 bytes and the table directory follows it directly.
    need(48);
    if (std::string(font.begin(), font.begin() + 4) != "wOF2") throw std::runtime_error("not WOFF2");
    // The header holds the table count at offset 12 and the total compressed size at offset 20.
    const std::uint32_t tables = u16(12);
    const std::uint32_t compressed = u32(20);
    pos = 48;
    std::vector<std::pair<std::string, std::uint32_t>> directory;  // tag, length in the stream
    std::size_t stream_size = 0;
    for (std::uint32_t i = 0; i < tables; ++i) {
        need(1);
        const std::uint8_t flags = font[pos++];
        std::string tag;
        // The low six bits index the known tags, and the value 63 means that a four-byte tag
        // follows instead. The index is thus at most 62, the last entry of the array.
        if ((flags & 0x3F) == 63) {
            need(4);
            tag.assign(font.begin() + static_cast<std::ptrdiff_t>(pos),
                       font.begin() + static_cast<std::ptrdiff_t>(pos + 4));
            pos += 4;
        } else {
            tag = kKnownTags[flags & 0x3F];
        }
        // The original length comes first. For a transformed table a second length follows, and
        // that one replaces it because it is the size in the stream. With flags 0x0A the index is
        // 10 (glyf) and the version 0, so two lengths are read; with 0xCA the version is 3 and one
        // is read.
        std::uint32_t length = base128();
        const unsigned transform = flags >> 6;
        // glyf and loca are transformed at version 0, every other table at any other version.
        if ((tag == "glyf" || tag == "loca") == (transform == 0)) length = base128();
        directory.emplace_back(tag, length);
        // The lengths are summed because the decompressor must be told the exact output size.
        stream_size += length;
    }
    // This check keeps the span below inside the font data. The position is now just past the
    // directory, where the compressed stream begins.
    need(compressed);
    auto stream = shell::brotli_decompress(std::span<const std::uint8_t>(font.data() + pos, compressed), stream_size);
    if (!stream) throw std::runtime_error(stream.error().render());
    std::map<std::string, std::vector<std::uint8_t>> out;
    // The tables lie back to back in directory order without padding, so each starts where the one
    // before it ended.
    std::size_t at = 0;
    for (const auto& [tag, length] : directory) {
        out[tag].assign(stream->begin() + static_cast<std::ptrdiff_t>(at),
                        stream->begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return out;
}

class Manifest : public ::testing::Test {
protected:
    // Building the context once for the suite saves decoding the configuration per test. The tests
    // share it, so they must only read from it.
    static void SetUpTestSuite() { ctx_ = new shell::AppContext(orvik::run::inner()); }
    static void TearDownTestSuite() {
        delete ctx_;
        ctx_ = nullptr;
    }
    static shell::AppContext* ctx_;
};
shell::AppContext* Manifest::ctx_ = nullptr;

TEST_F(Manifest, IdentityAndPackage) {
    const auto& c = ctx_->config;
    EXPECT_EQ(c.product_name, "Orvik");
    EXPECT_EQ(c.version, versions::running());
    EXPECT_EQ(c.identifier, "qel.orvik.desktop");
    EXPECT_FALSE(c.enable_gtk_app_id);
    EXPECT_TRUE(c.with_global_object);
    EXPECT_EQ(c.frontend_dist, "../src");
    ASSERT_EQ(c.icon_files.size(), 5u);
    EXPECT_EQ(c.icon_files.front(), "icons/32x32.png");

    const auto& p = ctx_->package;
    EXPECT_EQ(p.name, "Orvik");
    EXPECT_EQ(p.version, (shell::Version{orvik::config::kVersionMajor, orvik::config::kVersionMinor,
                                         orvik::config::kVersionPatch, "", ""}));
    EXPECT_EQ(p.version.to_string(), versions::running());
    EXPECT_EQ(p.authors, "");
    EXPECT_EQ(p.package_name, "orvik-desktop");
    // 34 characters (the em dash is one), starting with the product's full name.
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once. The em dash takes three bytes, E2 80 94, and only E2 is counted.
    for (unsigned char ch : p.description) chars += (ch & 0xC0) != 0x80;
    EXPECT_EQ(chars, 34u);
    EXPECT_EQ(p.description.rfind("Orvik Desktop \u2014 ", 0), 0u);

    // The comparison is strict: the next version is newer, while the running version is not newer
    // than itself.
    EXPECT_GT(*shell::Version::parse(versions::next()), p.version);
    EXPECT_FALSE(*shell::Version::parse(versions::running()) > p.version);
}

TEST_F(Manifest, OneMainWindow) {
    ASSERT_EQ(ctx_->config.windows.size(), 1u);
    const shell::WindowConfig& w = ctx_->config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_TRUE(w.create);
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Orvik");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_FALSE(w.max_width);
    EXPECT_FALSE(w.max_height);
    EXPECT_FALSE(w.x);
    EXPECT_FALSE(w.center);
    EXPECT_TRUE(w.maximized);
    EXPECT_TRUE(w.decorations);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.visible && w.focus && w.focusable && w.shadow && w.drag_drop);
    EXPECT_FALSE(w.fullscreen || w.transparent || w.always_on_top || w.always_on_bottom || w.skip_taskbar ||
                 w.incognito || w.zoom_hotkeys || w.javascript_disabled || w.content_protected);
}

TEST_F(Manifest, NoContentPolicyNoAssetScheme) {
    const auto& s = ctx_->config.security;
    EXPECT_FALSE(s.csp);
    EXPECT_FALSE(s.freeze_prototype);
    EXPECT_FALSE(s.asset_protocol_enabled);
    EXPECT_TRUE(s.asset_protocol_scope.empty());
    EXPECT_TRUE(s.headers.empty());
}

TEST_F(Manifest, UpdaterSectionKeepsPlaceholders) {
    const auto& plugins = ctx_->config.plugins;
    ASSERT_EQ(plugins.size(), 1u);
    const auto& updater = plugins.at("updater");
    ASSERT_EQ(updater.size(), 2u);
    ASSERT_TRUE(updater.at("endpoints").is_array());
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    std::string endpoint = updater.at("endpoints")[0];
    // The double-brace fields must still be in the stored endpoint literally, not filled in.
    EXPECT_EQ(endpoint,
              "https://" + std::string(orvik::config::update_host()) +
                  "/api/desktop/manifest?target={{target}}&arch={{arch}}&current_version={{current_version}}");

    // The key: 152 base64 characters of a two-line minisign public-key file.
    std::string pubkey = updater.at("pubkey");
    ASSERT_EQ(pubkey.size(), 152u);
    // Base64 decodes to fewer bytes than it has characters, so a buffer of the encoded size is
    // large enough. It is cut to the real length afterwards.
    std::string decoded(pubkey.size(), '\0');
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), pubkey.data(),
                                pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    decoded.resize(len);
    auto nl = decoded.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(decoded.rfind("untrusted comment: minisign public key ", 0), 0u);
    // Exactly 16 characters, the key's ID, stand between the fixed prefix and the newline.
    EXPECT_EQ(nl, std::string("untrusted comment: minisign public key ").size() + 16);
    std::string key_line = decoded.substr(nl + 1);
    ASSERT_EQ(key_line.back(), '\n');
    // The newline has to go first: with no ignore list and no end pointer, libsodium fails on any
    // character outside the alphabet.
    key_line.pop_back();
    unsigned char key[64];
    ASSERT_EQ(sodium_base642bin(key, sizeof key, key_line.data(), key_line.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    // A minisign public key is 2 bytes of algorithm, 8 of key ID and 32 of Ed25519 key, 42 in all.
    // The algorithm bytes are the "Ed" checked next.
    EXPECT_EQ(len, 42u);
    EXPECT_EQ(key[0], 'E');
    EXPECT_EQ(key[1], 'd');
}

TEST_F(Manifest, DefaultWindowIconIsRawPixelsOfThePackagingIcon) {
    ASSERT_TRUE(ctx_->default_window_icon);
    const shell::Icon& icon = *ctx_->default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 x 32 pixels at four bytes each make 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);

    // The embedded pixels are those of icons/32x32.png.
    png_image image{};
    // libpng's simplified API refuses an image whose version field is not set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    auto png = orvik::testing::source_dir() / "config/icons/32x32.png";
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << image.message;
    // The format must be chosen before the buffer is sized, since PNG_IMAGE_SIZE depends on the
    // channels it implies.
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    // The form with four iterators also fails when the lengths differ.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), icon.rgba.begin(), icon.rgba.end()));
}

TEST_F(Manifest, EmbeddedFilesDecompressToTheirSources) {
    const shell::Assets& assets = ctx_->assets;
    ASSERT_EQ(assets.files().size(), 2u);

    auto page = assets.get(shell::Assets::key_for_path(ctx_->config.windows[0].url));
    // There are two layers: an empty outer value means that no such file is embedded, and a failed
    // inner one that its data did not decompress.
    ASSERT_TRUE(page && *page) << (page ? (*page).error().render() : "missing");
    EXPECT_EQ(**page, read_file(orvik::testing::source_dir() / "config/src/index.html"));
    std::string html((**page).begin(), (**page).end());
    EXPECT_NE(html.find("fonts/QiroMonoVariable.woff2"), std::string::npos);
    EXPECT_NE(html.find("invoke(\"get_app_state\")"), std::string::npos);
    EXPECT_NE(html.find("listen(\"state_changed\""), std::string::npos);
    EXPECT_EQ(html.find("Content-Security-Policy"), std::string::npos);

    auto font = assets.get("/fonts/QiroMonoVariable.woff2");
    ASSERT_TRUE(font && *font);
    ASSERT_GT((**font).size(), 4u);
    EXPECT_EQ(std::string((**font).begin(), (**font).begin() + 4), "wOF2");
    const shell::EmbeddedFile* f = assets.find("/fonts/QiroMonoVariable.woff2");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, (**font).size());
    // WOFF2 is already compressed inside, so a second pass gains little and may add a few bytes.
    // The margin of 64 allows for that.
    EXPECT_LT(f->data.size(), f->size + 64);  // stored compressed

    EXPECT_EQ(shell::Assets::mime_type("/index.html"), "text/html");
    EXPECT_EQ(shell::Assets::mime_type("/fonts/QiroMonoVariable.woff2"), "font/woff2");
}

// The interface font is variable (an fvar table with a weight axis) and monospace (post's
// isFixedPitch), and its licence, the SIL Open Font License, is beside it.
TEST_F(Manifest, InterfaceFontIsAVariableMonospaceFont) {
    auto font = ctx_->assets.get("/fonts/QiroMonoVariable.woff2");
    ASSERT_TRUE(font && *font);
    const auto tables = woff2_tables(**font);
    ASSERT_TRUE(tables.contains("fvar"));
    const auto& fvar = tables.at("fvar");
    // The size check keeps bytes 16 to 19, the tag of the first axis, inside the table.
    ASSERT_GE(fvar.size(), 20u);
    EXPECT_EQ(std::string(fvar.begin() + 16, fvar.begin() + 20), "wght");  // the first axis record
    ASSERT_TRUE(tables.contains("post"));
    const auto& post = tables.at("post");
    ASSERT_GE(post.size(), 16u);
    // The field is four bytes wide and any non-zero value means fixed pitch, so the bytes are
    // simply combined.
    EXPECT_NE(post[12] | post[13] | post[14] | post[15], 0);

    for (const auto& licence : {orvik::testing::source_dir() / "config/fonts/OFL.txt",
                                orvik::testing::resource_dir() / "config/front/fonts/OFL.txt"}) {
        const auto text = read_file(licence);
        EXPECT_NE(std::string(text.begin(), text.end()).find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos)
            << licence;
    }
}

TEST_F(Manifest, OtherPathsAreNotEmbedded) {
    // Lookup is by exact key. Case, a trailing or doubled slash, dot segments and folder names are
    // not normalised, and the leading slash is required.
    for (const char* key : {"/", "", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "/./index.html",
                            "/fonts/../index.html", "/fonts", "/fonts/", "/fonts/QiroMonoVariable.woff",
                            "/fonts/QiroMonoVariable.woff2.br", "//index.html", "/favicon.ico"}) {
        EXPECT_EQ(ctx_->assets.find(key), nullptr) << key;
        EXPECT_FALSE(ctx_->assets.get(key)) << key;
    }
    // key_for_path() adds the missing leading slash and leaves a path that has one as it is.
    EXPECT_EQ(shell::Assets::key_for_path("index.html"), "/index.html");
    EXPECT_EQ(shell::Assets::key_for_path("/fonts/QiroMonoVariable.woff2"), "/fonts/QiroMonoVariable.woff2");
}

TEST(Brotli, RejectsCorruptAndMisSizedStreams) {
    const shell::EmbeddedFile& page = orvik::config::embedded_files()[0];
    auto ok = shell::brotli_decompress(page.data, page.size);
    ASSERT_TRUE(ok);
    // The expected size must be exact: one byte too few fails just as one byte too many does.
    EXPECT_FALSE(shell::brotli_decompress(page.data, page.size - 1));
    EXPECT_FALSE(shell::brotli_decompress(page.data, page.size + 1));
    EXPECT_FALSE(shell::brotli_decompress(page.data.first(page.data.size() / 2), page.size));
    std::vector<std::uint8_t> garbage(page.data.begin(), page.data.end());
    // XOR with a non-zero value changes every byte it touches, here each seventh from the first
    // on, while the length stays the same.
    for (std::size_t i = 0; i < garbage.size(); i += 7) garbage[i] ^= 0x5a;
    EXPECT_FALSE(shell::brotli_decompress(garbage, page.size));
}

TEST_F(Manifest, ScriptsAreTheInterfaceScripts) {
    // Asserted first, because the next line indexes the list.
    ASSERT_EQ(ctx_->scripts.size(), 4u);
    EXPECT_NE(ctx_->scripts[0].find("window.__ORVIK__"), std::string::npos);
}

}  // namespace
