#include "mcp/compact.hpp"

#include <gtest/gtest.h>

namespace tovik_mcp::compact {
namespace {

using nlohmann::json;

TEST(WriteJson, WritesWhatTheLibraryDumpWrites) {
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

}  // namespace
}  // namespace tovik_mcp::compact
