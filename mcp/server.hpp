// The stdio JSON-RPC loop of tovik-mcp: one message per line in, one compact
// reply per line out, nothing kept between messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "mcp/tools/tools.hpp"

namespace tovik_mcp::server {

using Json = nlohmann::json;

inline constexpr std::string_view kVersion = "0.0.0";

// One received line. The id is kept as parsed, so a reply can echo it
// exactly as received: number literals as written (1.50 stays 1.50), object
// members in the order received.
struct Incoming {
  std::optional<std::string> jsonrpc;
  std::optional<tovik_core::json::Value> id;  // none when absent or null
  std::string method;
  std::optional<tovik_core::json::Value> params;  // none when absent or null
};

struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

// One reply line: one of `result`, `error` and `tool`; no id writes null.
struct Outgoing {
  std::optional<tovik_core::json::Value> id;
  std::optional<Json> result;
  std::optional<RpcError> error;
  // The outcome of a tool call, written as the result: a large output is
  // written as it is made, never built whole.
  std::optional<tools::ToolResult> tool;
};

// Any member given twice, a member of the wrong type, a missing "method" or
// anything but JSON white space after the object fails; members other than
// the four are otherwise ignored.
tovik_core::json::Result<Incoming> parse_incoming(std::string_view line);

// The reply to a request (a message with an id).
Outgoing answer(const Incoming& request);

// The reply to one line (without its line ending), or none: blank lines and
// notifications get no reply.
std::optional<Outgoing> reply_to(std::string_view line);

// The compact JSON text of a reply, without a line feed.
std::string to_text(const Outgoing& reply);

// A strict value as the generic JSON the tools read: a repeated key keeps
// its last value, integer literals stay integers, other numbers are floats.
Json to_generic(const tovik_core::json::Value& value);

// Writes the reply and a line feed to FD: in one write unless the reply is
// large, when it goes out in chunks as it is made.
std::expected<void, tovik_core::IoError> write_message(int fd, const Outgoing& reply);

// Runs the loop on IN_FD and OUT_FD until the end of input; fails when a
// line is not valid UTF-8 or reading or writing fails.
std::expected<void, tovik_core::IoError> serve(int in_fd = 0, int out_fd = 1);

}  // namespace tovik_mcp::server
