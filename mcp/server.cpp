/*
 * Reads newline-delimited JSON-RPC requests from a file descriptor and writes one compact reply
 * line for each request that needs one. serve drives LineReader, which splits input through a
 * fixed buffer and drops lines over kMaxLine. Each line is checked for UTF-8, stripped of its line
 * ending and handed to reply_to, which parses it with parse_incoming and dispatches through answer
 * to the built-in methods or to the tools module. Replies are Outgoing values turned into text by
 * write_reply on a compact::Writer, built as a string by to_text or streamed to a descriptor by
 * write_message. The request id is echoed from its parsed form, while to_generic turns params into
 * nlohmann JSON for the tools.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/text.hpp"
#include "mcp/compact.hpp"
#include "mcp/tools/tools.hpp"

namespace tovik_mcp::server {

namespace json = tovik_core::json;
using tovik_core::IoError;

namespace {

// Bytes asked for per read call; a longer line is assembled across several reads.
constexpr std::size_t kReadBuffer = 8192;

constexpr std::string_view kInstructions =
    "Tovik keeps this project's files tidy and its context current. Use catch_up to get oriented, "
    "search to find where something lives, and the tend tools to propose or apply a tidy. Tovik "
    "only moves and renames files, never deletes, and every applied change is reversible.";

// An error reply; the id may be none, which writes null.
Outgoing failure(std::optional<json::Value> id, std::int64_t code, std::string message) {
  return Outgoing{std::move(id), std::nullopt, RpcError{code, std::move(message)}};
}

Outgoing success(std::optional<json::Value> id, Json result) {
  return Outgoing{std::move(id), std::move(result), std::nullopt};
}

// The capabilities object holds an empty tools member to announce tool support.
Json initialize_result() {
  return Json{{"capabilities", {{"tools", Json::object()}}},
              {"instructions", kInstructions},
              {"protocolVersion", "2025-06-18"},
              {"serverInfo", {{"name", "tovik"}, {"version", kVersion}}}};
}

Json tools_list_result() {
  Json tools = Json::array();
  for (const auto& def : tools::definitions()) tools.push_back(def.to_json());
  return Json{{"tools", std::move(tools)}};
}

// Missing or null params become a null Json, which fails the object check with the same -32602
// reply as a missing name. Missing arguments become an empty object, and the tool's outcome goes
// in the tool field so write_reply can stream it.
Outgoing tools_call(const Incoming& request) {
  const Json params = request.params ? to_generic(*request.params) : Json();
  if (!params.is_object()) return failure(request.id, -32602, "a tool call needs a name");
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return failure(request.id, -32602, "a tool call needs a name");

  const auto arguments = params.find("arguments");
  auto outcome = tools::call(name->get_ref<const std::string&>(),
                             arguments == params.end() ? Json::object() : *arguments);
  return Outgoing{request.id, std::nullopt, std::nullopt, std::move(outcome)};
}

// {"content":[{"text":T,"type":"text"}],"isError":E} and, when the tool
// gave one, "structuredContent": the map of a tool call's result, keys sorted.
void write_tool_result(compact::Writer& out, const tools::ToolResult& outcome) {
  // The text value is opened here and closed by the next raw piece, so the text must be written
  // escaped without its own quotes.
  out.raw(R"({"content":[{"text":")");
  if (!outcome)
    out.string_part(outcome.error());
  else if (outcome->streamed)
    outcome->streamed->write_text(out);
  else
    out.string_part(outcome->text);
  // isError is true only when the tool returned an error; the error text then becomes the content
  // text.
  out.raw(R"(","type":"text"}],"isError":)").raw(outcome ? "false" : "true");
  // Streamed output takes priority over a prebuilt structured value.
  if (outcome && outcome->streamed) {
    out.raw(R"(,"structuredContent":)");
    outcome->streamed->write_structured(out);
  } else if (outcome && outcome->structured) {
    out.raw(R"(,"structuredContent":)").value(*outcome->structured);
  }
  out.raw("}");
}

// The id as received: literals unchanged, members in their order.
void write_compact(compact::Writer& out, const json::Value& value) {
  // Numbers are written from their source literal, so an id of 1.50 is echoed as 1.50, not
  // reformatted.
  switch (value.type) {
    case json::Type::Null:
      out.raw("null");
      break;
    case json::Type::Bool:
      out.raw(value.boolean ? "true" : "false");
      break;
    case json::Type::Number:
      out.raw(value.text);
      break;
    case json::Type::String:
      out.string(value.text);
      break;
    case json::Type::Array: {
      out.raw("[");
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out.raw(",");
        write_compact(out, value.items[i]);
      }
      out.raw("]");
      break;
    }
    case json::Type::Object: {
      out.raw("{");
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out.raw(",");
        out.string(value.members[i].key).raw(":");
        write_compact(out, value.members[i].value);
      }
      out.raw("}");
      break;
    }
  }
}

// Checks result, then tool, then error; with none set the reply holds only jsonrpc and id.
void write_reply(compact::Writer& out, const Outgoing& reply) {
  out.raw(R"({"jsonrpc":"2.0","id":)");
  if (reply.id)
    write_compact(out, *reply.id);
  else
    out.raw("null");
  if (reply.result) {
    out.raw(R"(,"result":)").value(*reply.result);
  } else if (reply.tool) {
    out.raw(R"(,"result":)");
    write_tool_result(out, *reply.tool);
  } else if (reply.error) {
    // The code goes out as a plain integer; the message is written as an escaped string.
    out.raw(R"(,"error":{"code":)").raw(std::to_string(reply.error->code));
    out.raw(R"(,"message":)").string(reply.error->message).raw("}");
  }
  out.raw("}");
}

// Literals without a fraction or exponent are tried as 64-bit integers: signed when they start
// with '-', unsigned otherwise. 18446744073709551615 fits as unsigned; -9223372036854775809 does
// not fit int64 and falls through to a double.
Json number_to_generic(const std::string& literal) {
  if (literal.find_first_of(".eE") == std::string::npos) {
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (literal[0] == '-') {
      std::int64_t n = 0;
      // Requiring ptr == last rejects a partial parse, so only a literal read whole becomes an
      // integer.
      if (const auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last)
        return n;
    } else {
      std::uint64_t n = 0;
      if (const auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last)
        return n;
    }
  }
  // A fraction, an exponent, or an integer too large for 64 bits.
  return std::strtod(literal.c_str(), nullptr);
}

// A request line longer than this (without its line ending) is answered
// as unparsable and dropped while it is read, so memory stays bounded.
constexpr std::size_t kMaxLine = 64u << 20;

// One line read, with its line feed; a line over the cap comes without text.
struct Line {
  std::string text;
  bool too_long = false;
};

// Reads lines through a fixed-size buffer; a last line without a line feed
// is still a line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, or none at the end of input.
  std::expected<std::optional<Line>, IoError> next() {
    // Bytes before start_ belong to lines already returned; searching starts there.
    std::size_t searched = start_;
    bool too_long = false;
    while (true) {
      const std::size_t newline = buffer_.find('\n', searched);
      if (newline != std::string::npos) {
        // Length is counted without the line feed. A line of kMaxLine + 1 bytes followed by a line
        // feed is skipped; one of exactly kMaxLine is kept.
        if (too_long || newline - start_ > kMaxLine) return skip(newline + 1);
        return take(newline + 1);
      }
      // At end of input the remaining bytes form a last line without a line feed; an empty
      // remainder means no more lines.
      if (eof_) {
        if (too_long) return skip(buffer_.size());
        if (start_ == buffer_.size()) return std::nullopt;
        if (buffer_.size() - start_ > kMaxLine) return skip(buffer_.size());
        return take(buffer_.size());
      }
      // Once an unfinished line passes the cap, its buffered bytes are dropped and too_long is
      // kept until its line feed arrives. Memory stays near kMaxLine plus one read.
      if (buffer_.size() - start_ > kMaxLine) {
        too_long = true;
        start_ = buffer_.size();  // what is read of it so far goes
      }
      // Moves unread bytes to the front so the buffer does not grow with lines already taken.
      buffer_.erase(0, start_);
      start_ = 0;
      // Bytes already in the buffer hold no line feed, so the next search covers only the new
      // chunk.
      searched = buffer_.size();
      char chunk[kReadBuffer];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        // An interrupted read is retried; the erase and search steps above are harmless to repeat.
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last());
      }
      // A zero-byte read marks end of input; the next pass returns any remaining bytes before
      // reporting the end.
      if (n == 0) eof_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  // The text keeps its line feed; serve removes it.
  std::optional<Line> take(std::size_t end) {
    Line line{buffer_.substr(start_, end - start_)};
    start_ = end;
    return line;
  }
  // Moves past the overlong line and returns it empty with too_long set, so the caller can answer
  // it.
  std::optional<Line> skip(std::size_t end) {
    start_ = end;
    return Line{{}, true};
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace

// Parses one request line; the callback turns the parsed document into an Incoming.
json::Result<Incoming> parse_incoming(std::string_view line) {
  return json::read_document(line, [](const json::Value& v) -> json::Result<Incoming> {
    // Every member counts once, even one this server does not read.
    std::unordered_set<std::string_view> keys;
    for (const auto& member : v.members)
      if (!keys.insert(member.key).second)
        return std::unexpected(
            json::error_at("duplicate field `" + member.key + "`", member.key_end));
    Incoming in;
    // Absent and null are the same for every optional member.
    const auto optional_value = [](std::optional<json::Value>& target) {
      return [&target](const json::Value& value) -> json::Result<void> {
        if (!value.is_null()) target = value;
        return {};
      };
    };
    // Each entry names a member, whether it must be present, and its handler; "method" is the
    // required one.
    TOVIK_TRY_VOID(json::read_record(v, "struct Incoming",
                                     {{"jsonrpc", false,
                                       [&](const json::Value& value) -> json::Result<void> {
                                         if (!value.is_null())
                                           in.jsonrpc = TOVIK_TRY(json::read_string(value));
                                         return {};
                                       }},
                                      {"id", false, optional_value(in.id)},
                                      {"method", true,
                                       [&](const json::Value& value) -> json::Result<void> {
                                         in.method = TOVIK_TRY(json::read_string(value));
                                         return {};
                                       }},
                                      {"params", false, optional_value(in.params)}}));
    return in;
  });
}

// Only these four methods are handled; any other gets -32601 with the request's id echoed.
Outgoing answer(const Incoming& request) {
  if (request.method == "initialize") return success(request.id, initialize_result());
  if (request.method == "ping") return success(request.id, Json::object());
  if (request.method == "tools/list") return success(request.id, tools_list_result());
  if (request.method == "tools/call") return tools_call(request);
  return failure(request.id, -32601, "tovik does not handle " + request.method);
}

std::optional<Outgoing> reply_to(std::string_view line) {
  if (tovik_core::text::is_blank(line)) return std::nullopt;
  auto request = parse_incoming(line);
  // A parse error gets a reply with a null id, since no id could be read; this happens even if the
  // line was meant as a notification.
  if (!request)
    return failure(std::nullopt, -32700, "could not parse message: " + request.error().to_string());
  // A parsed message without an id is a notification and gets no reply, whatever its method.
  if (!request->id) return std::nullopt;
  spdlog::debug("answering {}", request->method);
  return answer(*request);
}

std::string to_text(const Outgoing& reply) {
  compact::Writer out;
  write_reply(out, reply);
  return out.text();
}

// Object members are assigned in order, so a repeated key keeps its last value; nlohmann's default
// object keeps keys sorted.
Json to_generic(const json::Value& value) {
  switch (value.type) {
    case json::Type::Null:
      return nullptr;
    case json::Type::Bool:
      return value.boolean;
    case json::Type::Number:
      return number_to_generic(value.text);
    case json::Type::String:
      return value.text;
    case json::Type::Array: {
      Json out = Json::array();
      for (const auto& item : value.items) out.push_back(to_generic(item));
      return out;
    }
    case json::Type::Object: {
      Json out = Json::object();
      for (const auto& member : value.members) out[member.key] = to_generic(member.value);
      return out;
    }
  }
  return nullptr;
}

// write_reply runs on a writer bound to the descriptor, so large output can go out in pieces;
// flush reports a failed write.
std::expected<void, IoError> write_message(int fd, const Outgoing& reply) {
  compact::Writer out(fd);
  write_reply(out, reply);
  out.raw("\n");
  return out.flush();
}

std::expected<void, IoError> serve(int in_fd, int out_fd) {
  spdlog::info("tovik mcp server ready on stdio");
  LineReader reader(in_fd);
  while (true) {
    // A read error ends the loop with that error; end of input ends it with success.
    auto line = TOVIK_TRY(reader.next());
    if (!line) return {};
    // An overlong line gets a -32700 reply with a null id, and the loop goes on to the next line.
    if (line->too_long) {
      TOVIK_TRY_VOID(write_message(
          out_fd, failure(std::nullopt, -32700,
                          "could not parse message: the line is longer than " +
                              std::to_string(kMaxLine) + " bytes")));
      continue;
    }
    // The check covers the whole line before any reply, so earlier replies are already written
    // when invalid input ends the loop.
    if (!tovik_core::text::is_valid_utf8(line->text))
      return std::unexpected(IoError::from_text("stream did not contain valid UTF-8"));
    std::string_view text = line->text;
    // Removing the line feed and then a carriage return accepts both LF and CRLF endings.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (const auto reply = reply_to(text)) TOVIK_TRY_VOID(write_message(out_fd, *reply));
  }
}

}  // namespace tovik_mcp::server
