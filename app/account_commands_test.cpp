/*
 * Exercises the account commands against a fake gateway through a command fixture, checking the
 * answers callers receive, the links passed to open_url and the events emitted. The Account
 * fixture points the gateway variable at the fake and unsets the environment token for each test.
 * AccountKeychain adds the system's secret service: it saves any stored token in SetUp and puts it
 * back in TearDown. The link filter is also checked alone, without any fixture.
 */
#include "app/account_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/command_fixture.hpp"
#include "llm/keychain.hpp"
#include "llm/test_support.hpp"

namespace tovik_app_lib {
namespace {

using testing::CommandFixture;
using tovik_core::testing::ScopedEnv;
using tovik_llm::testing::FakeGateway;
namespace keychain = tovik_llm::keychain;

class Account : public ::testing::Test {
 protected:
  // Collects the url of every shell record tagged open_url, so a test can count the links actually
  // opened.
  std::vector<Json> opened() {
    std::vector<Json> out;
    for (const auto& record : f.shell.records())
      if (record.value("shell", "") == "open_url") out.push_back(record["url"]);
    return out;
  }

  FakeGateway gateway;
  // Declared after gateway because members are built in order, so the fake's base exists when the
  // variable is set.
  ScopedEnv base{"TOVIK_GATEWAY", gateway.base()};
  // Unsets the environment token, so only the keychain can supply one.
  ScopedEnv token{"TOVIK_SESSION_TOKEN", std::nullopt};
  CommandFixture f;
};

TEST_F(Account, SignInStartTrimsTheAddressAndOpensOnlyAWebLink) {
  struct Case {
    const char* reply;
    const char* answer;
    bool opened;
  };
  // Each case gives the gateway's reply, the expected answer and whether a link was opened: a
  // missing link answers as null, and a file URL or bare path is returned but never opened.
  const Case cases[] = {
      {R"({"nonce":"n1","link":"https://gateway.example/s/1"})",
       R"({"nonce":"n1","link":"https://gateway.example/s/1"})", true},
      {R"({"nonce":"n2","link":null})", R"({"nonce":"n2","link":null})", false},
      {R"({"nonce":"n3"})", R"({"nonce":"n3","link":null})", false},
      {R"({"nonce":"n4","link":"file:///etc/passwd"})",
       R"({"nonce":"n4","link":"file:///etc/passwd"})", false},
      {R"({"nonce":"n5","link":"/usr/bin/xcalc"})", R"({"nonce":"n5","link":"/usr/bin/xcalc"})",
       false},
  };
  for (const auto& c : cases) {
    gateway.answer("/v1/auth/start", {200, c.reply});
    // Drains earlier shell records, so opened() counts only this case.
    f.shell.take();
    EXPECT_EQ(f.answer("sign_in_start", R"({"email":"  me@example.com \n"})"), c.answer);
    EXPECT_EQ(opened().size(), c.opened ? 1u : 0u) << c.reply;
    // Starting a sign-in stores nothing, so no event is emitted.
    EXPECT_EQ(f.events().size(), 0u);
  }
  // The last request body shows the address sent trimmed.
  EXPECT_EQ(gateway.requests().back().body, R"({"email":"me@example.com"})");

  // A reply without a nonce cannot be read, and a 503 is a failed request; only the start of each
  // message is checked.
  gateway.answer("/v1/auth/start", {200, R"({"link":"https://x"})"});
  EXPECT_EQ(f.answer("sign_in_start", R"({"email":"me@example.com"})").rfind(
                "could not read the model's reply: ", 0),
            0u);
  gateway.answer("/v1/auth/start", {503, "{}"});
  EXPECT_EQ(f.answer("sign_in_start", R"({"email":"me@example.com"})").rfind(
                "the model request failed: ", 0),
            0u);
}

TEST(SignInLink, OnlyHttpsOrPlainHttpToThisMachineIsOpened) {
  // Covers scheme case, loopback hosts with ports and IPv6, hosts that merely begin with 127.,
  // user info before @, an @ inside a fragment, other schemes, an embedded newline and the empty
  // string.
  const std::pair<const char*, bool> cases[] = {
      {"https://gateway.tovik.app/signin?x=1", true},
      {"HTTPS://gateway.tovik.app/", true},
      {"https://", false},
      {"http://127.0.0.1:8080/s", true},
      {"http://localhost/s", true},
      {"http://[::1]:9/s", true},
      {"http://127.0.0.1.evil.example/s", false},
      {"http://127.0.0.1@evil.example/s", false},
      {"http://evil.example#@127.0.0.1", false},
      {"http://gateway.tovik.app/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://gateway.tovik.app/\n--flag", false},
      {"", false},
  };
  for (const auto& [link, openable] : cases) EXPECT_EQ(is_openable_sign_in_link(link), openable) << link;
}

TEST_F(Account, AccountStatusAsksTheGatewayOnlyWithAToken) {
  // A token already in the keychain would break the signed-out checks, so the test is skipped.
  if (keychain::read_session_token()) GTEST_SKIP() << "a session token is stored on this machine";
  EXPECT_EQ(f.answer("account_status"), R"({"state":"signed-out","account":null})");
  EXPECT_EQ(f.answer("session_status"), "false");
  EXPECT_TRUE(gateway.requests().empty());

  // The environment token goes out trimmed, as the "Bearer tok-1" header shows.
  ScopedEnv env_token("TOVIK_SESSION_TOKEN", " tok-1 ");
  gateway.answer("/v1/me", {200, R"({"email":"me@example.com","plan":"x"})"});
  EXPECT_EQ(f.answer("account_status"),
            R"({"state":"active","account":{"email":"me@example.com"}})");
  EXPECT_EQ(gateway.requests().back().header("authorization"), "Bearer tok-1");
  EXPECT_EQ(f.answer("session_status"), "true");

  // A 401 reads as unreachable, not signed out, and asking for the status emits no event.
  gateway.answer("/v1/me", {401, R"({"email":"me@example.com"})"});
  EXPECT_EQ(f.answer("account_status"), R"({"state":"unreachable","account":null})");
  EXPECT_TRUE(f.events().empty());
}

// The session-token item of the running secret service; skipped without
// one unless TOVIK_REQUIRE_KEYRING=1.
class AccountKeychain : public Account {
 protected:
  // Clearing the item is the probe for a working secret service; on failure the test is skipped,
  // or fails when TOVIK_REQUIRE_KEYRING is 1.
  void SetUp() override {
    saved_ = keychain::read_session_token();
    if (auto reachable = keychain::clear_session_token(); !reachable) {
      const char* required = std::getenv("TOVIK_REQUIRE_KEYRING");
      if (required && std::string_view(required) == "1")
        FAIL() << "no usable secret service: " << reachable.error();
      GTEST_SKIP() << "no usable secret service: " << reachable.error();
    }
  }
  // Clears first, so the test's token never outlives it, then restores any token saved in SetUp.
  void TearDown() override {
    (void)keychain::clear_session_token();
    if (saved_) (void)keychain::store_session_token(*saved_);
  }
  std::optional<std::string> saved_;
};

TEST_F(AccountKeychain, PollStoresTheTokenOnceReady) {
  // Replies that are empty, expired, or ready with a null token all answer false and store
  // nothing.
  const std::pair<const char*, const char*> waiting[] = {
      {R"({})", "false"},
      {R"({"ready":false,"expired":true})", "false"},
      {R"({"ready":true,"session_token":null})", "false"},
  };
  for (const auto& [reply, answer] : waiting) {
    gateway.answer("/v1/auth/poll", {200, reply});
    EXPECT_EQ(f.answer("sign_in_poll", R"({"nonce":" n1 "})"), answer) << reply;
    EXPECT_EQ(keychain::read_session_token(), std::nullopt);
  }
  // The nonce reaches the gateway untrimmed.
  EXPECT_EQ(gateway.requests().back().body, R"({"nonce":" n1 "})");
  EXPECT_TRUE(f.events().empty());

  gateway.answer("/v1/auth/poll", {500, "{}"});
  EXPECT_EQ(f.answer("sign_in_poll", R"({"nonce":"n1"})").rfind("the model request failed: ", 0),
            0u);

  // A polled token is stored exactly as given, spaces included.
  gateway.answer("/v1/auth/poll", {200, R"({"ready":true,"session_token":" tok-9 "})"});
  EXPECT_EQ(f.answer("sign_in_poll", R"({"nonce":"n1"})"), "true");
  EXPECT_EQ(keychain::read_session_token(), " tok-9 ");
  EXPECT_EQ(f.answer("session_status"), "true");
  // Only the successful poll emits the changed event.
  EXPECT_EQ(f.events(), std::vector<std::string>{"tovik://changed"});
}

TEST_F(AccountKeychain, SignOutEndsTheSessionAndDeletesTheItem) {
  ASSERT_TRUE(keychain::store_session_token("tok-stored"));
  // The gateway's 500 does not stop the stored item from being deleted.
  gateway.answer("/v1/auth/signout", {500, "{}"});
  EXPECT_EQ(f.answer("sign_out"), "null");
  EXPECT_EQ(gateway.requests().back().path, "/v1/auth/signout");
  EXPECT_EQ(gateway.requests().back().header("authorization"), "Bearer tok-stored");
  EXPECT_EQ(keychain::read_session_token(), std::nullopt);
  EXPECT_EQ(f.answer("sign_out"), "null");  // nothing stored: still fine, no gateway call
  EXPECT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(f.events(), (std::vector<std::string>{"tovik://changed", "tovik://changed"}));

  // A token from the environment outlives signing out.
  ScopedEnv env_token("TOVIK_SESSION_TOKEN", "tok-env");
  // Clearing the keychain cannot remove an environment token, so it is still sent and the session
  // still reports true.
  EXPECT_EQ(f.answer("sign_out"), "null");
  EXPECT_EQ(gateway.requests().back().header("authorization"), "Bearer tok-env");
  EXPECT_EQ(f.answer("session_status"), "true");
}

}  // namespace
}  // namespace tovik_app_lib
