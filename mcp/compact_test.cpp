/*
 * Checks that write_json matches the library's dump on nested, escaped, invalid-UTF-8 and numeric
 * values, that a string written in parts cut at ASCII characters equals the whole, and that a
 * failed write to a closed pipe is reported and stays.
 */
#include "mcp/compact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

namespace tovik_mcp::compact {
namespace {

using nlohmann::json;

TEST(WriteJson, WritesWhatTheLibraryDumpWrites) {
  // Covers control characters, DEL, multi-byte characters, invalid bytes in both keys and values,
  // truncated sequences, the largest unsigned 64-bit number, negative zero and scalars at the top
  // level.
  const json cases[] = {
      json::object(),
      json::array(),
      json{{"b", 1}, {"a", {true, false, nullptr}}, {"c", json::object()}, {"d", json::array()}},
      json{{"text", "line\none\t\"quoted\" back\\slash \x01\x1f\x7f caf\xC3\xA9 \xE2\x9C\x93"}},
      json{{"bad\xFFkey", "half \xE2\x9C and \xC3"}, {"ok", "\xF0\x9F\x98\x80"}},
      json{{"numbers", {0, -7, 18446744073709551615u, 1.5, -0.0, 1e300, 0.1}}},
      json{{"nested", {{{"deep", {{"deeper", {"x", 2}}}}}}}},
      json("plain"),
      json(42),
  };
  for (const auto& value : cases) {
    std::string out = "prefix:";
    write_json(out, value);
    EXPECT_EQ(out, "prefix:" + value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

TEST(Writer, ATextWrittenInPartsCutAtASCIIReadsAsTheWholeText) {
  // Each part begins with an ASCII byte, so a broken sequence like the trailing \xE2\x9C is
  // replaced the same way as in the joined text.
  const std::string parts[] = {"caf\xC3\xA9 \"", "bad\xFF", "\n", "half\xE2\x9C", " (", "\x01", ")"};
  Writer out;
  out.raw("\"");
  std::string whole;
  for (const auto& part : parts) {
    out.string_part(part);
    whole += part;
  }
  out.raw("\"");
  EXPECT_EQ(out.text(), json(whole).dump(-1, ' ', false, json::error_handler_t::replace));
}

// A reader that went away fails the write of the first chunk; what follows
// is dropped and the failure stays.
TEST(Writer, AFailedWriteDropsTheRestAndStays) {
  // Ignored so a write to the closed pipe returns EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  Writer out(fds[1]);
  const std::string chunk(64 << 10, 'x');
  // Eight 64 KiB parts make 512 KiB; the fourth reaches 256 KiB, the write fails, and the buffer
  // is cleared, as it is again after the eighth, so text() holds less than the total.
  for (int i = 0; i < 8; ++i) out.string_part(chunk);
  EXPECT_TRUE(out.text().size() < chunk.size() * 8);
  const auto flushed = out.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().code, EPIPE);
  out.raw("more");
  // The failure stays, so a later flush fails too.
  EXPECT_FALSE(out.flush());
  ::close(fds[1]);
}

}  // namespace
}  // namespace tovik_mcp::compact
