#include "app/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <set>

#include "app/configuration.hpp"

namespace tovik_app_lib {
namespace {

std::string on_disk(const std::string& name) {
  std::ifstream in(std::string(TOVIK_UI_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  EXPECT_FALSE(table.get("/missing.js"));
  EXPECT_FALSE(table.get("index.html"));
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
  EXPECT_EQ(table.hashes_for("/index.html").size(), 6u);
}

TEST(EmbeddedAssets, EachPageIsServedWithItsCompletedPolicy) {
  const auto policy = fixed_configuration().content_security_policy;
  for (const char* page : {"/", "/settings", "/debug.html"}) {
    const auto served = serve_asset(embedded_assets(), page, policy);
    ASSERT_TRUE(served && served->content_security_policy) << page;
    const std::string& csp = *served->content_security_policy;
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << csp;
    std::string script_src = "script-src 'self'";
    for (const auto hash : embedded_assets().script_hashes) script_src += " " + std::string(hash);
    EXPECT_NE(csp.find(script_src), std::string::npos) << csp;
    EXPECT_EQ(served->bytes.find(kStyleNoncePlaceholder), std::string::npos);
  }
}

}  // namespace
}  // namespace tovik_app_lib
