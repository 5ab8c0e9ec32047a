/*
 * Tests the gateway client against a FakeGateway that records each request and answers a path with
 * a status, a body and an optional delay. The tests pin the exact request, how each reply shape
 * maps to text or an error kind, the base URL rules, the plain-http loopback rule, the time limit
 * and the reply cap.
 */
#include "llm/gateway.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/text.hpp"
#include "llm/test_support.hpp"

namespace tovik_llm::gateway {
namespace {

using testing::Answer;
using testing::FakeGateway;
using Kind = LlmError::Kind;

// A port nobody listens on: one a fake gateway just gave back.
int closed_port() {
  FakeGateway gone;
  return gone.port();
}

// No system text, 16 tokens and temperature 0.5; callers vary only the prompt.
CompletionRequest request(std::string prompt = "p") {
  return CompletionRequest{std::move(prompt), std::nullopt, 16, 0.5f};
}

TEST(GatewayTest, CompleteSendsTheExactRequest) {
  FakeGateway fake;
  fake.answer("/v1/complete", Answer{200, R"({"text":"judged"})"});

  GatewayClient client(fake.base(), "tok-1");
  // The quote and newline in the prompt check JSON escaping; temperature 0 checks a float comes
  // out as 0.0.
  const auto reply = client.complete(CompletionRequest{"say \"hi\"\n", "be brief", 512, 0.0f});
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(*reply, "judged");

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/complete");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].header("content-type"), "application/json; charset=utf-8");
  // Keys appear alphabetically, not in the order complete() set them.
  EXPECT_EQ(sent[0].body,
            R"({"max_tokens":512,"prompt":"say \"hi\"\n","system":"be brief","temperature":0.0})");

  // Nothing beyond what HTTP itself needs and the two headers above.
  std::set<std::string> names;
  for (const auto& [name, value] : sent[0].headers)
    names.insert(tovik_core::text::ascii_lower(name));
  // No expect header despite the POST, and no user agent, since send() sets neither.
  EXPECT_EQ(names, (std::set<std::string>{"accept", "authorization", "content-length",
                                          "content-type", "host"}));
}

TEST(GatewayTest, BodyLeavesOutAMissingSystemAndNullsAnOddTemperature) {
  FakeGateway fake;
  fake.answer("/v1/complete", Answer{200, R"({"text":""})"});
  GatewayClient client(fake.base(), "t");
  // Each non-finite value is its own request, and all three must come out as null.
  for (const float temperature : {NAN, INFINITY, -INFINITY}) {
    ASSERT_TRUE(client.complete(CompletionRequest{"p", std::nullopt, 7, temperature}));
  }
  ASSERT_TRUE(client.complete(CompletionRequest{"p", std::nullopt, 7, 1.25f}));
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sent[i].body, R"({"max_tokens":7,"prompt":"p","temperature":null})");
  // 1.25 is exact in float, so it keeps its digits through the cast to double.
  EXPECT_EQ(sent[3].body, R"({"max_tokens":7,"prompt":"p","temperature":1.25})");
}

TEST(GatewayTest, CompletionReplies) {
  // Cases without text expect a failure of the given kind and message; the two Reply messages come
  // from the JSON parser.
  const struct {
    std::string body;
    std::optional<std::string> text;  // none: the call fails
    Kind kind = Kind::Request;
    std::string error = {};
  } cases[] = {
      {R"({"text":"hello","usage":{"tokens":3}})", "hello"},
      {R"({"error":"over quota","text":"hello"})", std::nullopt, Kind::Request, "over quota"},
      {R"({"error":5,"text":"hello"})", "hello"},
      {R"({"error":null})", ""},
      {R"({"text":5})", ""},
      {R"({})", ""},
      {R"([])", ""},
      {R"(3)", ""},
      {R"("text")", ""},
      {"not json", std::nullopt, Kind::Reply, "expected ident at line 1 column 2"},
      {"", std::nullopt, Kind::Reply, "EOF while parsing a value at line 1 column 0"},
  };
  // One client for all cases; each case sets the path's answer before its call.
  FakeGateway fake;
  GatewayClient client(fake.base(), "t");
  for (const auto& c : cases) {
    fake.answer("/v1/complete", Answer{200, c.body});
    const auto reply = client.complete(request());
    if (c.text) {
      ASSERT_TRUE(reply.has_value()) << c.body << ": " << reply.error().to_string();
      EXPECT_EQ(*reply, *c.text) << c.body;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.body;
      EXPECT_EQ(reply.error(), (LlmError{c.kind, c.error})) << c.body;
    }
  }
}

TEST(GatewayTest, AnErrorStatusFailsTheRequest) {
  FakeGateway fake;
  GatewayClient client(fake.base(), "t");
  // The error body is dropped, so the "ignored" text never reaches read_completion.
  for (const int status : {400, 401, 404, 500, 503}) {
    fake.answer("/v1/complete", Answer{status, R"({"text":"ignored"})"});
    const auto reply = client.complete(request());
    ASSERT_FALSE(reply.has_value()) << status;
    // libcurl's own message, left in the error buffer.
    EXPECT_EQ(reply.error(),
              LlmError::request("The requested URL returned error: " + std::to_string(status)));
  }
}

TEST(GatewayTest, TrailingSlashesOfTheBaseAreDropped) {
  FakeGateway fake;
  fake.answer("/v1/complete", Answer{200, "{}"});
  // Zero, one and two trailing slashes all reach the same path.
  for (const std::string suffix : {"", "/", "//"}) {
    GatewayClient client(fake.base() + suffix, "t");
    ASSERT_TRUE(client.complete(request()).has_value()) << suffix;
  }
  for (const auto& sent : fake.requests()) EXPECT_EQ(sent.path, "/v1/complete");
  EXPECT_EQ(url_for("https://g.example//", "/v1/me"), "https://g.example/v1/me");
  // An empty base leaves just the path, which send() then fails to parse as a URL.
  EXPECT_EQ(url_for("", "/v1/me"), "/v1/me");
}

TEST(GatewayTest, UnusableBasesFailTheRequest) {
  // "" and "/" have no scheme or host, "gateway.example" has no scheme, and the ftp base fails on
  // the http,https protocol list at transfer time.
  for (const std::string base : {"", "/", "gateway.example", "ftp://127.0.0.1:21"}) {
    const auto reply = GatewayClient(base, "t").complete(request());
    ASSERT_FALSE(reply.has_value()) << base;
    EXPECT_EQ(reply.error().kind, Kind::Request) << base;
    EXPECT_FALSE(reply.error().text.empty()) << base;
  }
}

TEST(GatewayTest, UnreachableGatewayFailsTheRequest) {
  const auto reply =
      GatewayClient("http://127.0.0.1:" + std::to_string(closed_port()), "t").complete(request());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, Kind::Request);
  // Matched without its first letter, so "Connect" and "connect" both count.
  EXPECT_NE(reply.error().text.find("onnect"), std::string::npos) << reply.error().text;
}

TEST(GatewayTest, PlainHttpOnlyReachesThisMachine) {
  const std::string refused[] = {
      "http://gateway.example",        "HTTP://gateway.example",
      "http://10.0.0.1:8080",          "http://127.0.0.1.nip.io",
      "http://127.0.0.1@evil.example", "http://[::2]:80",
      "http://localhost.example",      "http://128.0.0.1",
  };
  for (const auto& base : refused) {
    const auto reply = GatewayClient(base, "secret").complete(request());
    ASSERT_FALSE(reply.has_value()) << base;
    EXPECT_EQ(reply.error().kind, Kind::Request);
    EXPECT_TRUE(reply.error().text.starts_with("plain http is only used for this machine"))
        << base << ": " << reply.error().text;
    EXPECT_TRUE(reply.error().text.ends_with(": use https")) << reply.error().text;
  }

  // Loopback hosts and https go ahead (and fail only because nothing listens).
  const std::string port = std::to_string(closed_port());
  // The https entry shows the loopback rule does not apply to https.
  const std::string allowed[] = {
      "http://127.0.0.1:" + port, "http://127.4.5.6:" + port, "http://localhost:" + port,
      "http://LocalHost:" + port, "http://[::1]:" + port,     "https://127.0.0.1:" + port,
  };
  for (const auto& base : allowed) {
    const auto reply = GatewayClient(base, "secret").complete(request());
    ASSERT_FALSE(reply.has_value()) << base;
    EXPECT_FALSE(reply.error().text.starts_with("plain http")) << base;
  }

  FakeGateway fake;
  fake.answer("/v1/complete", Answer{200, R"({"text":"local"})"});
  const std::string local = "http://localhost:" + std::to_string(fake.port());
  // A loopback name end to end, with the proxy turned off for plain http.
  EXPECT_EQ(GatewayClient(local, "t").complete(request()), "local");
}

TEST(GatewayTest, ASlowReplyRunsOutOfTime) {
  FakeGateway fake;
  // A 20-second wait outlasts both the default 15-second limit and the 200 ms set below.
  fake.answer("/v1/complete", Answer{200, R"({"text":"late"})", std::chrono::seconds(20)});
  GatewayClient client(fake.base(), "t");
  client.timeout = std::chrono::milliseconds(200);
  const auto reply = client.complete(request());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, Kind::Request);
  EXPECT_NE(reply.error().text.find("timed out"), std::string::npos) << reply.error().text;
}

TEST(GatewayTest, TheReplyIsCappedAtTenMebibytes) {
  FakeGateway fake;
  GatewayClient client(fake.base(), "t");
  const std::string frame = R"({"text":""})";
  // The frame is 11 bytes, so frame plus filler is exactly kMaxReplyBytes.
  const std::string fill(kMaxReplyBytes - frame.size(), 'x');
  const std::string at_cap = R"({"text":")" + fill + R"("})";
  ASSERT_EQ(at_cap.size(), kMaxReplyBytes);

  fake.answer("/v1/complete", Answer{200, at_cap});
  const auto whole = client.complete(request());
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  // Only the filler comes back, without the JSON frame.
  EXPECT_EQ(whole->size(), fill.size());

  // One trailing space puts the body a byte over the cap; it is still valid JSON, so only the cap
  // can fail it.
  fake.answer("/v1/complete", Answer{200, at_cap + " "});
  const auto over = client.complete(request());
  ASSERT_FALSE(over.has_value());
  // 10485760 is 10 × 1024 × 1024, kMaxReplyBytes written out.
  EXPECT_EQ(over.error(), LlmError::reply("the reply is longer than 10485760 bytes"));
  EXPECT_EQ(over.error().to_string(),
            "could not read the model's reply: the reply is longer than 10485760 bytes");
}

}  // namespace
}  // namespace tovik_llm::gateway
