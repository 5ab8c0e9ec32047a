/*
 * Tests where the gateway base and session token come from: environment variables first, a
 * MemoryKeychain for the lookup order, then the real secret service for storing, replacing and
 * clearing. The secret-service fixture stores a probe item under a per-process service name,
 * clears it afterwards, and skips when no service answers.
 */
#include "llm/keychain.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>

#include "core/test_support.hpp"
#include "llm/test_support.hpp"

namespace tovik_llm::keychain {
namespace {

using tovik_core::testing::ScopedEnv;
using tovik_llm::testing::MemoryKeychain;

TEST(KeychainTest, GatewayBaseIsTheEnvironmentValueUnchanged) {
  // The base is never trimmed; an empty value is kept, while one that is not valid UTF-8 falls
  // back to the built-in base.
  const struct {
    std::optional<std::string> env;
    std::string base;
  } cases[] = {
      {std::nullopt, std::string(kBuiltInGateway)},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" https://g.example/ ", " https://g.example/ "},
      {"", ""},
      {"https://g.example/\xff", std::string(kBuiltInGateway)},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TOVIK_GATEWAY", c.env);
    EXPECT_EQ(gateway_base(), c.base) << c.env.value_or("(unset)");
  }
}

TEST(KeychainTest, SessionTokenPrefersAUsableEnvironmentValue) {
  // Stored tokens come back untrimmed; environment values are trimmed, and any left empty or not
  // valid UTF-8 give way to the keychain.
  const struct {
    std::optional<std::string> env;
    std::optional<std::string> stored;
    std::optional<std::string> token;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, " stored ", " stored "},
      {"env-tok", "stored", "env-tok"},
      {"  env-tok \n", "stored", "env-tok"},
      {"\xE3\x80\x80"
       "env-tok\xC2\xA0",
       std::nullopt, "env-tok"},
      {"   ", "stored", "stored"},
      {"", "stored", "stored"},
      {" \t\n", std::nullopt, std::nullopt},
      {"tok\xff", "stored", "stored"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TOVIK_SESSION_TOKEN", c.env);
    MemoryKeychain keychain;
    keychain.item = c.stored;
    EXPECT_EQ(session_token(keychain), c.token) << c.env.value_or("(unset)");
  }
}

// The secret service itself, as the desktop runs it. The test command starts
// a throwaway one; elsewhere these tests skip unless TOVIK_REQUIRE_KEYRING=1
// asks for them.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Storing the probe both shows the service works and leaves an item that must stay apart from
    // the tested one.
    if (auto reachable = probe.store("probe"); !reachable) {
      const char* required = std::getenv("TOVIK_REQUIRE_KEYRING");
      if (required && std::string_view(required) == "1")
        FAIL() << "no usable secret service: " << reachable.error();
      GTEST_SKIP() << "no usable secret service: " << reachable.error();
    }
  }
  // Clear errors are ignored so teardown never fails a test.
  void TearDown() override { (void)probe.clear(); }

  // The process id keeps parallel runs from sharing items.
  std::string test_service = "com.tovik.app.test-" + std::to_string(::getpid());
  SecretServiceKeychain probe{test_service, "probe"};
};

TEST_F(SecretServiceTest, StoresReplacesAndClearsItsItem) {
  SecretServiceKeychain keychain(test_service, "session-token");
  // Starts from no item, whatever an earlier run left.
  ASSERT_TRUE(keychain.clear().has_value());
  EXPECT_EQ(keychain.read(), std::nullopt);

  ASSERT_TRUE(keychain.store("first").has_value());
  EXPECT_EQ(keychain.read(), "first");
  // Stored exactly, surrounding white space included, in place of the first secret.
  ASSERT_TRUE(keychain.store("  second \n").has_value());
  EXPECT_EQ(keychain.read(), "  second \n");
  EXPECT_EQ(probe.read(), "probe");  // another account is another item

  EXPECT_TRUE(keychain.clear().has_value());
  EXPECT_EQ(keychain.read(), std::nullopt);
  EXPECT_TRUE(keychain.clear().has_value());  // a missing item counts as deleted
  EXPECT_EQ(probe.read(), "probe");
}

// Finds the session-token item by its two attributes alone, as any other
// client of the secret service would.
std::optional<std::string> lookup_by_attributes() {
  // A schema under another name: with DONT_MATCH_NAME the lookup still finds the item by its
  // attributes.
  static const SecretSchema generic = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  // No error out-parameter, so any failure reads as absent.
  gchar* secret = secret_password_lookup_sync(&generic, nullptr, nullptr, "service",
                                              "com.tovik.app", "account", "session-token", nullptr);
  if (!secret) return std::nullopt;
  std::string out = secret;
  secret_password_free(secret);
  return out;
}

TEST_F(SecretServiceTest, TheSessionTokenLivesInItsOneItem) {
  // Whatever a signed-in user has stored comes back afterwards.
  const std::optional<std::string> saved = read_session_token();
  // Unset so session_token() has to come from the keychain.
  ScopedEnv env("TOVIK_SESSION_TOKEN", std::nullopt);

  ASSERT_TRUE(store_session_token(" tok-real ").has_value());
  EXPECT_EQ(lookup_by_attributes(), " tok-real ");
  EXPECT_EQ(read_session_token(), " tok-real ");
  EXPECT_EQ(session_token(), " tok-real ");
  {
    ScopedEnv from_env("TOVIK_SESSION_TOKEN", "env-tok");
    EXPECT_EQ(session_token(), "env-tok");
  }

  EXPECT_TRUE(clear_session_token().has_value());
  // A second clear, of the now missing item, also succeeds.
  EXPECT_TRUE(clear_session_token().has_value());
  EXPECT_EQ(read_session_token(), std::nullopt);
  EXPECT_EQ(session_token(), std::nullopt);

  // Nothing saved means the item stays cleared.
  if (saved) {
    ASSERT_TRUE(store_session_token(*saved).has_value());
  }
}

}  // namespace
}  // namespace tovik_llm::keychain
