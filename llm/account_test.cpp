/*
 * Tests the account calls against FakeGateway, which answers chosen paths with a set status and
 * body and records every request it gets. The tests check the request's method, path, body and
 * headers; how replies are read, including malformed ones and their exact messages; and that error
 * statuses and unreachable gateways become Request errors.
 */
#include "llm/account.hpp"

#include <gtest/gtest.h>

#include "llm/test_support.hpp"

namespace tovik_llm::account {
namespace {

using testing::Answer;
using testing::FakeGateway;
using types::LlmError;
using Kind = LlmError::Kind;

TEST(AccountTest, StartSignInPostsTheEmail) {
  FakeGateway fake;
  fake.answer("/v1/auth/start", Answer{200, R"({"link":"https://mail.example/go","nonce":"n-1"})"});
  // The trailing space and mixed case must reach the gateway unchanged, as the expected body
  // shows.
  const auto start = start_sign_in(fake.base(), "Ada@Example.com ");
  ASSERT_TRUE(start.has_value()) << start.error().to_string();
  EXPECT_EQ(*start, (SignInStart{"https://mail.example/go", "n-1"}));

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/auth/start");
  EXPECT_EQ(sent[0].body, R"({"email":"Ada@Example.com "})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json; charset=utf-8");
  // A bodied POST without a token carries a JSON content type and no authorization header.
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
}

TEST(AccountTest, StartReplies) {
  const struct {
    std::string body;
    std::optional<SignInStart> start;  // none: unreadable
    // Defaults to empty for readable cases, where no error is expected.
    std::string error = {};
  } cases[] = {
      {R"({"nonce":"n"})", SignInStart{std::nullopt, "n"}},
      {R"({"link":null,"nonce":"n","extra":[1]})", SignInStart{std::nullopt, "n"}},
      {R"({"link":"l"})", std::nullopt, "missing field `nonce` at line 1 column 12"},
      {R"({"nonce":null})", std::nullopt,
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"nonce":"a","nonce":"b"})", std::nullopt, "duplicate field `nonce` at line 1 column 20"},
      {R"({"link":5,"nonce":"n"})", std::nullopt,
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"([])", std::nullopt,
       "invalid type: sequence, expected struct SignInStart at line 1 column 1"},
  };
  FakeGateway fake;
  for (const auto& c : cases) {
    // Each answer replaces the previous one for this path, so one fake serves every case.
    fake.answer("/v1/auth/start", Answer{200, c.body});
    const auto start = start_sign_in(fake.base(), "a@b.c");
    if (c.start) {
      ASSERT_TRUE(start.has_value()) << c.body << ": " << start.error().to_string();
      EXPECT_EQ(*start, *c.start) << c.body;
    } else {
      ASSERT_FALSE(start.has_value()) << c.body;
      EXPECT_EQ(start.error(), LlmError::reply(c.error)) << c.body;
    }
  }
}

TEST(AccountTest, PollSignInPostsTheNonce) {
  FakeGateway fake;
  fake.answer("/v1/auth/poll",
              Answer{200, R"({"ready":true,"session_token":"tok","expired":false,"x":1})"});
  const auto poll = poll_sign_in(fake.base(), "n-1");
  ASSERT_TRUE(poll.has_value()) << poll.error().to_string();
  EXPECT_EQ(*poll, (SignInPoll{true, "tok", false}));

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/auth/poll");
  EXPECT_EQ(sent[0].body, R"({"nonce":"n-1"})");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
}

// A null session_token is accepted, but a null for the bool field ready is not. Only the error
// kind is checked in the loop; one full message is checked afterwards.
TEST(AccountTest, PollReplies) {
  const struct {
    std::string body;
    std::optional<SignInPoll> poll;  // none: unreadable
  } cases[] = {
      {R"({})", SignInPoll{false, std::nullopt, false}},
      {R"({"session_token":null})", SignInPoll{false, std::nullopt, false}},
      {R"({"expired":true})", SignInPoll{false, std::nullopt, true}},
      {R"({"ready":"true"})", std::nullopt},
      {R"({"ready":null})", std::nullopt},
      {R"({"session_token":7})", std::nullopt},
      {R"({"ready":true,"ready":true})", std::nullopt},
      {R"("ready")", std::nullopt},
  };
  FakeGateway fake;
  for (const auto& c : cases) {
    fake.answer("/v1/auth/poll", Answer{200, c.body});
    const auto poll = poll_sign_in(fake.base(), "n");
    if (c.poll) {
      ASSERT_TRUE(poll.has_value()) << c.body << ": " << poll.error().to_string();
      EXPECT_EQ(*poll, *c.poll) << c.body;
    } else {
      ASSERT_FALSE(poll.has_value()) << c.body;
      EXPECT_EQ(poll.error().kind, Kind::Reply) << c.body;
    }
  }
  fake.answer("/v1/auth/poll", Answer{200, "[]"});
  EXPECT_EQ(
      poll_sign_in(fake.base(), "n").error(),
      LlmError::reply("invalid type: sequence, expected struct SignInPoll at line 1 column 1"));
}

TEST(AccountTest, AccountStatusAsksWithTheToken) {
  FakeGateway fake;
  fake.answer("/v1/me", Answer{200, R"({"email":"ada@example.com","plan":"free"})"});
  const auto status = account_status(fake.base(), "tok-9");
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(status->email, "ada@example.com");

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/v1/me");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-9");
  // A GET with no body sends no content type and an empty body.
  EXPECT_EQ(sent[0].header("content-type"), std::nullopt);
  EXPECT_EQ(sent[0].body, "");

  fake.answer("/v1/me", Answer{200, R"({"plan":"free"})"});
  EXPECT_EQ(account_status(fake.base(), "t").error(),
            LlmError::reply("missing field `email` at line 1 column 15"));
  fake.answer("/v1/me", Answer{200, R"(null)"});
  EXPECT_EQ(
      account_status(fake.base(), "t").error(),
      LlmError::reply("invalid type: null, expected struct AccountStatus at line 1 column 4"));
}

TEST(AccountTest, ErrorStatusesAndUnreachableGatewaysFailTheRequest) {
  FakeGateway fake;
  for (const char* path : {"/v1/auth/start", "/v1/auth/poll", "/v1/me"})
    fake.answer(path, Answer{401, R"({"email":"x","nonce":"x"})"});
  std::string closed;
  {
    // The fake is destroyed at the end of this block, leaving a base URL with nothing listening.
    FakeGateway gone;
    closed = gone.base();
  }
  for (const std::string& base : {fake.base(), closed}) {
    EXPECT_EQ(start_sign_in(base, "a@b.c").error().kind, Kind::Request) << base;
    EXPECT_EQ(poll_sign_in(base, "n").error().kind, Kind::Request) << base;
    EXPECT_EQ(account_status(base, "t").error().kind, Kind::Request) << base;
  }
  // The failure text comes from the request layer, naming the status code.
  EXPECT_EQ(account_status(fake.base(), "t").error(),
            LlmError::request("The requested URL returned error: 401"));
}

TEST(AccountTest, SignOutPostsAnEmptyBodyAndDropsEveryOutcome) {
  FakeGateway fake;
  // A 500 reply must neither be reported nor make sign_out fail.
  fake.answer("/v1/auth/signout", Answer{500, "oops"});
  sign_out(fake.base(), "tok-3");

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/auth/signout");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-3");
  EXPECT_EQ(sent[0].header("content-type"), std::nullopt);
  // The bodiless POST still declares a zero content length.
  EXPECT_EQ(sent[0].header("content-length"), "0");
  EXPECT_EQ(sent[0].body, "");

  std::string closed;
  {
    FakeGateway gone;
    closed = gone.base();
  }
  // An unreachable gateway is dropped the same way: the call simply returns.
  sign_out(closed, "tok-3");  // returns: nothing to report
}

}  // namespace
}  // namespace tovik_llm::account
