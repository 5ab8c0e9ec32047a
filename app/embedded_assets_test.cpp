/*
 * Checks the built-in front end against the files in the ui folder: the exact set of ten keys and
 * their decoded bytes, each compressed file's Brotli header, the stored order, the six script
 * hashes and their order, and the policy each page is served with.
 */
#include "app/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <vector>

#include "app/configuration.hpp"

namespace tovik_app_lib {
namespace {

// Reads the whole file as bytes; a missing file yields an empty string, which then fails the
// comparison.
std::string on_disk(const std::string& name) {
  std::ifstream in(std::string(TOVIK_UI_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A policy source expression: the 32-byte SHA-256 digest in base64 is 44 characters, plus
// "'sha256-" and the closing quote, 53 in all. The zeroed 64-byte buffer holds those 44 characters
// and the terminating null that EVP_EncodeBlock writes.
std::string hash_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char base64[64] = {};
  EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64)) + "'";
}

TEST(EmbeddedAssets, HoldTheTenFilesOfTheFrontEndExactly) {
  const AssetTable& table = embedded_assets();
  std::set<std::string> keys;
  for (const auto& asset : table.assets) keys.emplace(asset.key);
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/settings.html", "/debug.html",
                                         "/bridge.js", "/art.js", "/components.js",
                                         "/dropdown.js", "/settings.js", "/debug.js",
                                         "/tovik.css"}));
  for (const auto& key : keys) {
    const auto decoded = table.get(key);
    ASSERT_TRUE(decoded) << key;
    EXPECT_EQ(*decoded, on_disk(key.substr(1))) << key;
  }
  // Keys carry the leading slash, so the bare name is not found.
  EXPECT_FALSE(table.get("/missing.js"));
  EXPECT_FALSE(table.get("index.html"));
}

// The first bits of a Brotli stream: its window and its first meta-block's
// header (RFC 7932, 9.1 and 9.2).
struct StreamHead {
  int window_bits = 0;
  bool last = false;
  std::size_t length = 0;  // of the first meta-block's data
};

StreamHead head_of(std::span<const unsigned char> stream) {
  std::size_t at = 0;
  // Reads COUNT bits, lowest bit first within each byte, placing the first bit read lowest in the
  // value, and moves AT on by COUNT.
  const auto bits = [&](int count) {
    std::size_t value = 0;
    for (int i = 0; i < count; ++i, ++at) {
      value |= static_cast<std::size_t>((stream[at / 8] >> (at % 8)) & 1) << i;
    }
    return value;
  };
  StreamHead head;
  // A 0 bit means a 16-bit window. Otherwise 3 more bits give n and the window is 17 + n, so 22
  // needs n = 5.
  if (bits(1) == 0) {
    head.window_bits = 16;
  } else {
    const auto n = bits(3);
    head.window_bits = n != 0 ? static_cast<int>(17 + n) : -1;  // -1: a form not used here
  }
  head.last = bits(1) == 1;
  if (head.last && bits(1) == 1) return head;  // last and empty
  // Values 0 to 2 give 4 to 6 nibbles of length, stored minus one: 0 reads 16 bits, allowing up to
  // 65536 bytes.
  const auto nibbles = bits(2);
  if (nibbles == 3) return head;  // metadata
  head.length = bits(static_cast<int>(nibbles + 4) * 4) + 1;
  return head;
}

TEST(EmbeddedAssets, EachFileIsOneFinalMetaBlockOfA22BitStreamInTheStoredOrder) {
  const AssetTable& table = embedded_assets();
  std::vector<std::string> keys;
  for (const auto& asset : table.assets) {
    keys.emplace_back(asset.key);
    const StreamHead head = head_of(asset.compressed);
    EXPECT_EQ(head.window_bits, 22) << asset.key;
    EXPECT_TRUE(head.last) << asset.key;
    // The first block being last and as long as the whole decoded file means the file is one
    // block.
    EXPECT_EQ(head.length, table.get(asset.key)->size()) << asset.key;
  }
  // The stored order differs from the policy order checked below.
  EXPECT_EQ(keys, (std::vector<std::string>{"/dropdown.js", "/components.js", "/tovik.css",
                                            "/art.js", "/bridge.js", "/settings.js",
                                            "/settings.html", "/index.html", "/debug.js",
                                            "/debug.html"}));
}

TEST(EmbeddedAssets, ScriptHashesAreThoseOfTheServedBytesInPolicyOrder) {
  const AssetTable& table = embedded_assets();
  const char* order[] = {"/bridge.js", "/dropdown.js", "/components.js",
                         "/art.js",    "/settings.js", "/debug.js"};
  ASSERT_EQ(table.script_hashes.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(table.script_hashes[i], hash_of(*table.get(order[i]))) << order[i];
    EXPECT_EQ(table.script_hashes[i].size(), 53u);
  }
  // The index page gets all six hashes.
  EXPECT_EQ(table.hashes_for("/index.html").size(), 6u);
}

TEST(EmbeddedAssets, EachPageIsServedWithItsCompletedPolicy) {
  const auto policy = fixed_configuration().content_security_policy;
  // Both the short routes and a full file name are served.
  for (const char* page : {"/", "/settings", "/debug.html"}) {
    const auto served = serve_asset(embedded_assets(), page, policy);
    ASSERT_TRUE(served && served->content_security_policy) << page;
    const std::string& csp = *served->content_security_policy;
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << csp;
    std::string script_src = "script-src 'self'";
    // The hashes must follow 'self' in stored order, one space apart.
    for (const auto hash : embedded_assets().script_hashes) script_src += " " + std::string(hash);
    EXPECT_NE(csp.find(script_src), std::string::npos) << csp;
    // The served bytes must no longer contain the placeholder.
    EXPECT_EQ(served->bytes.find(kStyleNoncePlaceholder), std::string::npos);
  }
}

}  // namespace
}  // namespace tovik_app_lib
