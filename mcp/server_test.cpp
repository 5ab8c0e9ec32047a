/*
 * Tests for the stdio loop and its helpers. serve_text fills one pipe with the input, closes its
 * write end so serve sees the end of input, runs serve into a second pipe, then reads back
 * everything written. Pipe closes both descriptors when it goes out of scope, and close_read and
 * close_write let a test close one end early. The remaining tests check to_generic, to_text and
 * parse_incoming on single values.
 */
#include "mcp/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

namespace tovik_mcp::server {
namespace {

// A pipe whose ends close with the object.
struct Pipe {
  Pipe() {
    // O_CLOEXEC keeps the descriptors from leaking into child processes; without a pipe there is
    // nothing to test, so the process stops.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
  }
  void close_write() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
  int fds[2];
};

// Runs the loop on INPUT; returns what it wrote and whether it ended well.
std::pair<std::string, std::expected<void, tovik_core::IoError>> serve_text(
    std::string_view input) {
  Pipe in, out;
  // The input is written before serve runs and nothing reads meanwhile, so it must fit in the
  // pipe's buffer.
  EXPECT_EQ(::write(in.fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  in.close_write();
  const auto ended = serve(in.fds[0], out.fds[1]);
  // Closing the write end lets the read loop below see end of file once serve's output is drained.
  out.close_write();
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out.fds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  return {written, ended};
}

// A CRLF ending is stripped, a blank line and a notification get no reply, and a last line without
// a line feed is still answered.
TEST(Serve, AnswersLineByLineUpToTheEndOfInput) {
  const auto [out, ended] = serve_text(
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "{\"method\":\"ping\"}\n"
      "{\"id\":2,\"method\":\"ping\"}");
  EXPECT_TRUE(ended);
  EXPECT_EQ(out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,"
            "\"result\":{}}\n");
}

TEST(Serve, LinesLongerThanTheReadBufferArriveWhole) {
  const std::string padding(20000, ' ');
  // A 20000-byte line spans three 8192-byte reads and must be joined into one request.
  const auto [out, ended] = serve_text("{\"id\":\"long\"," + padding + "\"method\":\"ping\"}\n");
  EXPECT_TRUE(ended);
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":\"long\",\"result\":{}}\n");
}

// The second line holds a byte that is not valid UTF-8; the loop stops there, so the third line is
// never answered.
TEST(Serve, InvalidUtf8EndsTheLoopAfterTheEarlierReplies) {
  const auto [out, ended] = serve_text(
      "{\"id\":1,\"method\":\"ping\"}\n{\"id\":\"\xff\",\"method\":\"ping\"}\n"
      "{\"id\":3,\"method\":\"ping\"}\n");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST(Serve, AClientThatWentAwayEndsTheLoopWithTheWriteError) {
  // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of killing the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in, out;
  const std::string_view input = "{\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(in.fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  in.close_write();
  out.close_read();
  const auto ended = serve(in.fds[0], out.fds[1]);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, EPIPE);
}

// The second "a" wins and is unsigned, -7 stays signed, and numbers with a fraction, an exponent
// or too many digits become floats.
TEST(ToGeneric, KeepsTheLastOfRepeatedKeysAndTellsIntegersFromFloats) {
  const auto value = tovik_core::json::parse(
      R"({"a":1,"a":2,"n":-7,"u":18446744073709551615,"huge":123456789012345678901234567,"f":2.0,"e":1e2,"s":"\u00e9",
          "l":[null,true,{"x":[]}]})");
  ASSERT_TRUE(value);
  const Json generic = to_generic(*value);
  EXPECT_EQ(generic.dump(),
            R"({"a":2,"e":100.0,"f":2.0,"huge":1.2345678901234568e+26,"l":[null,true,{"x":[]}],)"
            R"("n":-7,"s":"é","u":18446744073709551615})");
  EXPECT_TRUE(generic["a"].is_number_unsigned());
  EXPECT_TRUE(generic["n"].is_number_integer());
  EXPECT_TRUE(generic["f"].is_number_float());
}

TEST(ToText, EscapesOnlyQuoteBackslashAndControlCharacters) {
  Outgoing reply{std::nullopt, Json{{"t", "a\"b\\c\x01\x1f\n\t\x7f/é"}}, std::nullopt};
  EXPECT_EQ(to_text(reply),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{\"t\":"
            "\"a\\\"b\\\\c\\u0001\\u001f\\n\\t\x7f/é\"}}");
  reply.result.reset();
  reply.error = RpcError{-32601, "tovik does not handle \x02"};
  EXPECT_EQ(
      to_text(reply),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"tovik does not handle \u0002"}})");
}

// Null id and jsonrpc read as absent, an unknown member is ignored, and white space around the
// object is allowed.
TEST(ParseIncoming, ReadsTheFourMembersAndIgnoresOthers) {
  const auto in = parse_incoming(
      R"( {"extra":[1],"params":{"name":"x"},"method":"m","jsonrpc":null,"id":null} )");
  ASSERT_TRUE(in) << in.error().to_string();
  EXPECT_EQ(in->method, "m");
  EXPECT_FALSE(in->id);
  EXPECT_FALSE(in->jsonrpc);
  ASSERT_TRUE(in->params);
  EXPECT_TRUE(in->params->is_object());
}

}  // namespace
}  // namespace tovik_mcp::server
