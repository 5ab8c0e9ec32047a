/*
 * Tests asset serving against a small table of strings compressed at run time, plus one stream
 * that does not decode. The Serving fixture keeps the compressed buffers, the asset array and the
 * hash array as members, so the spans inside the table stay valid throughout each test. served()
 * reduces an answer to the key that served it.
 */
#include "app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tovik_app_lib {
namespace {

std::vector<unsigned char> compress(std::string_view text) {
  // Sizes the buffer from the encoder's worst-case bound, then shrinks it to the size the encoder
  // reports.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Holds no script-src, so completing it appends one at the end.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:";

class Serving : public testing::Test {
 protected:
  Serving()
      : index_(compress("<style nonce=\"__TOVIK_STYLE_NONCE__\"></style>index")),
        settings_(compress("settings page")),
        script_(compress("var a = 1;")),
        folder_index_(compress("folder index")),
        damaged_({0x1b, 0xff, 0x00, 0x12}) {
    assets_ = {{{"/index.html", index_},
                {"/settings.html", settings_},
                {"/bridge.js", script_},
                {"/docs/index.html", folder_index_},
                {"/broken.js", damaged_}}};
    // No per-page hashes, so every page gets only the two shared script hashes.
    table_ = AssetTable{assets_, hashes_, {}};
  }

  std::string served(std::string_view path) {
    auto asset = serve_asset(table_, path, kPolicy);
    // "(none)" stands for no answer at all.
    return asset ? asset->key : "(none)";
  }

  std::vector<unsigned char> index_, settings_, script_, folder_index_, damaged_;
  std::array<EmbeddedAsset, 5> assets_;
  std::array<std::string_view, 2> hashes_ = {"'sha256-one'", "'sha256-two'"};
  AssetTable table_;
};

TEST_F(Serving, FindsTheAssetARequestPathNames) {
  // Covers percent escapes, trailing slashes, the .html and folder-index lookups, and the fallback
  // to the index page for missing or undecodable assets.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/settings.html"},
      {"/settings/", "/settings.html"},
      {"/settings.html", "/settings.html"},
      {"/bridge.js", "/bridge.js"},
      {"/%62ridge.js", "/bridge.js"},
      {"/docs", "/docs/index.html"},
      {"/missing.js", "/index.html"},
      {"/broken.js", "/index.html"},  // a stream that does not decode is missing
      {"/%ff", "/index.html"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(served(path), key) << path;
}

TEST_F(Serving, APageGetsItsPolicyWithTheScriptHashesAndAFreshStyleNonce) {
  const auto first = serve_asset(table_, "/", kPolicy);
  const auto second = serve_asset(table_, "/index.html", kPolicy);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->content_type, "text/html");
  EXPECT_EQ(*first->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc:; script-src 'self' 'sha256-one' 'sha256-two'");
  EXPECT_EQ(first->bytes.find("__TOVIK_STYLE_NONCE__"), std::string::npos);
  EXPECT_TRUE(first->bytes.starts_with("<style nonce=\""));
  // The two answers differ because each serve fills the style placeholder with a new nonce.
  EXPECT_NE(first->bytes, second->bytes);
}

TEST_F(Serving, ScriptsAreServedAsStoredWithoutAPolicy) {
  const auto script = serve_asset(table_, "/bridge.js", kPolicy);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->bytes, "var a = 1;");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy);
}

TEST(Policy, ScriptNoncesAndHashesJoinAnExistingScriptDirective) {
  const std::array<std::string, 1> nonces = {"42"};
  const std::array<std::string_view, 1> hashes = {"'sha256-x'"};
  // The blank before the semicolon is dropped and 'self' is not repeated.
  EXPECT_EQ(complete_policy("script-src 'self' ; default-src 'none'", nonces, hashes),
            "script-src 'self' 'nonce-42' 'sha256-x'; default-src 'none'");
  // With nothing to add, the policy stays as given and no script-src appears.
  EXPECT_EQ(complete_policy("default-src 'none'", {}, {}), "default-src 'none'");
}

TEST(Nonce, IsADecimalNumberAndNeverRepeatsInPractice) {
  const std::string a = fresh_nonce(), b = fresh_nonce();
  // Two separate 64-bit draws from the system's entropy.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace tovik_app_lib
