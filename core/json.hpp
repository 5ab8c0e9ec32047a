// Strict JSON for the state files and the protocol: a reader that keeps every
// member (so duplicates can be refused) and the position of every value, the
// pretty layout the state files are written in, and helpers that read records
// with exact error texts.
//
// Positions: a message ends with " at line L column C", where C counts the
// bytes of line L consumed when reading stopped (the byte at which it stopped
// included; 0 before the first byte). Scalars are judged after they are read
// (their last byte), arrays and objects where they open, a missing field at the
// closing brace, a duplicate key at its closing quote, and anything inside a
// tagged record at the record's closing brace (the tag must be known first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/try.hpp"

namespace tovik_core::json {

enum class Type { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a string's decoded content, or a number's literal
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, duplicates kept
  std::size_t start = 0;        // bytes consumed up to and including the first byte
  std::size_t end = 0;          // bytes consumed up to and including the last byte

  bool is_null() const { return type == Type::Null; }
  bool is_string() const { return type == Type::String; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  // A number written without sign, fraction or exponent.
  bool is_unsigned_literal() const;
  // A number written without fraction or exponent.
  bool is_integer_literal() const;
  // The first member named KEY, or null.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // position of the key's closing quote
  Value value;
};

// A reader's or writer's failure: the message, and where reading stopped.
struct Error {
  std::string message;
  std::optional<std::size_t> offset;  // bytes consumed; none for writer errors
  std::size_t line = 0, column = 0;   // filled in by the parser

  // "{message} at line {line} column {column}", or the bare message.
  std::string to_string() const;
};

template <typename T>
using Result = std::expected<T, Error>;

// Parses TEXT as exactly one JSON value with only JSON white space around it.
// Nesting deeper than 128 levels fails.
Result<Value> parse(std::string_view text);

// Fills in line and column of an error made against TEXT.
Error locate(Error error, std::string_view text);

// Parses TEXT and reads it with READER (a function of const Value& returning
// a Result); every error comes back with its line and column.
template <typename Reader>
auto read_document(std::string_view text, Reader&& reader)
    -> decltype(reader(std::declval<const Value&>())) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value).error());
  auto out = reader(*value);
  if (!out) return std::unexpected(locate(std::move(out).error(), text));
  return out;
}

// How the value met is described in "invalid type" messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe(const Value& value);

// Error helpers, positioned at VALUE as described above.
Error invalid_type(const Value& value, std::string_view expected);
Error error_at(std::string message, std::size_t offset);

// "`a` or `b`", "one of `a`, `b`, `c`".
std::string spell_variants(std::span<const std::string_view> variants);

// Typed readers for the leaf values of records.
Result<std::string> read_string(const Value& v);  // "expected a string"
Result<bool> read_bool(const Value& v);           // "expected a boolean"
Result<std::uint64_t> read_u64(const Value& v);   // strict unsigned 64-bit
// A string that must be one of VARIANTS; ENUM_NAME appears in the type error
// ("enum Mode"). Returns the index of the spelling.
Result<std::size_t> read_variant(const Value& v, std::string_view enum_name,
                                 std::span<const std::string_view> variants);

// Reads the fields of a record object in document order: for each member
// whose key is known, a second occurrence fails with "duplicate field `k`",
// else READ is called with the value; unknown members are skipped. Afterwards
// the first required field (in FIELDS order) that was absent fails with
// "missing field `k`" at the closing brace. A value that is not an object
// fails with "invalid type: ..., expected {RECORD_NAME}".
struct Field {
  std::string_view key;
  bool required;
  std::function<Result<void>(const Value&)> read;
};
Result<void> read_record(const Value& v, std::string_view record_name,
                         std::initializer_list<Field> fields, std::string_view skip_key = {});

// A field whose value READER reads into TARGET: the glue every record uses.
template <typename T, typename Reader>
Field field(std::string_view key, bool required, T& target, Reader reader) {
  return {key, required, [&target, reader](const Value& v) -> Result<void> {
            target = TOVIK_TRY(reader(v));
            return {};
          }};
}

// Reads the tag of an internally tagged record: the member TAG_KEY, anywhere
// in the object, must occur once and be one of VARIANTS.
Result<std::size_t> read_tag(const Value& object, std::string_view tag_key,
                             std::span<const std::string_view> variants);

// Moves an error made inside a tagged record to the record's closing brace.
Error at_end_of(const Value& object, Error error);

// The pretty layout of the state files: two-space indent, "[]" for an empty
// list, keys in the order they are given, no final line break. ONE_LINE
// writes the same values with no line break or space at all, for files
// kept as one record a line.
class PrettyWriter {
 public:
  PrettyWriter() = default;
  explicit PrettyWriter(bool one_line) : one_line_(one_line) {}

  // Room for BYTES of text, so a large document is written once rather than
  // copied through each doubling of its buffer.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void boolean(bool value);
  void null();
  // A path's text; a path that is not valid UTF-8 fails the whole write.
  void path(std::string_view native);
  void optional_string(const std::optional<std::string>& text);

  // The text written, or "path contains invalid UTF-8 characters".
  Result<std::string> finish() &&;

 private:
  void before_value();
  void newline_indent(std::size_t level);

  std::string out_;
  struct Frame {
    bool is_object;
    bool empty = true;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
  bool invalid_path_ = false;
  bool one_line_ = false;
};

// Writes TEXT as a JSON string: quote and backslash escaped, \b \t \n \f \r,
// other control characters as \u00XX, everything else unchanged.
void write_escaped(std::string& out, std::string_view text);
// The same without the quotes: part of a string written in parts.
void write_escaped_content(std::string& out, std::string_view text);

}  // namespace tovik_core::json
