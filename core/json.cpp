/*
 * Reads and writes strict JSON for the state files and the protocol. Parser makes one forward pass
 * and builds Values that keep every member and the byte counts where each value starts and ends.
 * Its errors carry only an offset, which parse and locate turn into a line and column. The read_*
 * helpers check parsed Values against the positioning rules of the error texts; read_record and
 * read_tag build on read_variant and error_at. PrettyWriter keeps a stack of frames to place
 * commas and indents, and a path that is not valid UTF-8 makes finish refuse the whole text.
 */
#include "core/json.hpp"

#include <charconv>
#include <iterator>

#include "core/text.hpp"

namespace tovik_core::json {

namespace {

constexpr std::size_t kMaxDepth = 128;

// Only these four bytes count as white space, so a byte such as a vertical tab is not skipped and
// fails later as "expected value" or "trailing characters".
bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for any byte that is not a hex digit, so hex4 can report "invalid escape" at that
// byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one document in a single forward pass: i_ is the index of the next unread byte, and each
// value keeps start and end as counts of bytes consumed. Every error returns at once and carries
// only an offset; parse then turns it into a line and column.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> document() {
    auto value = parse_value();
    if (!value) return value;
    skip_space();
    if (i_ < s_.size()) return fail_here("trailing characters");
    return value;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  // The items and members of the containers being read, innermost last:
  // each container takes its own at its end, in one allocation of its size.
  std::vector<Value> items_;
  std::vector<Member> members_;

  // Moves the tail of the stack from FIRST onward into OUT, then shrinks the stack back to FIRST.
  // The items of outer containers, which lie below FIRST, stay where they are. For example, if an
  // outer array holds 2 items, an inner array starts at first = 2, pushes 3 items and takes them
  // back, leaving the stack at size 2 again.
  template <typename T>
  static void take_from(std::vector<T>& stack, std::size_t first, std::vector<T>& out) {
    out.assign(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(first)),
               std::make_move_iterator(stack.end()));
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }

  bool eof() const { return i_ >= s_.size(); }
  // Has no bounds check, so every caller tests eof() first.
  char peek() const { return s_[i_]; }
  void skip_space() {
    while (!eof() && is_json_space(peek())) ++i_;
  }
  // An unexpected byte: the byte itself counts as read.
  std::unexpected<Error> fail_here(std::string message) const {
    // The offset counts the bad byte itself: a bad first byte gives offset 1, column 1.
    return std::unexpected(Error{std::move(message), i_ + 1});
  }
  std::unexpected<Error> fail_eof(std::string message) const {
    // Running out of text is reported with the whole text consumed.
    return std::unexpected(Error{std::move(message), s_.size()});
  }

  Result<Value> parse_value() {
    skip_space();
    if (eof()) return fail_eof("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        return literal("null", Type::Null, false);
      case 't':
        return literal("true", Type::Bool, true);
      case 'f':
        return literal("false", Type::Bool, false);
      // start counts the opening quote, and end, taken after parse_string, counts the closing
      // quote.
      case '"': {
        Value v;
        v.type = Type::String;
        v.start = i_ + 1;
        auto text = parse_string();
        if (!text) return std::unexpected(text.error());
        v.text = std::move(*text);
        v.end = i_;
        return v;
      }
      case '[':
        return parse_array();
      case '{':
        return parse_object();
      default:
        // Numbers may only begin with '-' or a digit, so "+1" and ".5" fail as "expected value".
        if (peek() == '-' || is_digit(peek())) return parse_number();
        return fail_here("expected value");
    }
  }

  // Matches WORD byte by byte: "tru" at the end of the text fails as EOF, while "trux" fails at
  // the "x" as "expected ident".
  Result<Value> literal(std::string_view word, Type type, bool flag) {
    Value v;
    v.type = type;
    v.boolean = flag;
    v.start = i_ + 1;
    for (char c : word) {
      if (eof()) return fail_eof("EOF while parsing a value");
      if (peek() != c) return fail_here("expected ident");
      ++i_;
    }
    v.end = i_;
    return v;
  }

  // Checks the JSON number grammar but keeps only the literal text; converting it is left to
  // readers such as read_u64. For example, "-" alone ends in EOF, "1." ends in EOF, and "1.e5"
  // fails at the "e".
  Result<Value> parse_number() {
    Value v;
    v.type = Type::Number;
    const std::size_t begin = i_;
    v.start = i_ + 1;
    if (peek() == '-') ++i_;
    if (eof()) return fail_eof("EOF while parsing a value");
    if (peek() == '0') {
      ++i_;
      // No leading zeros: in "01" the "1" fails with offset 2.
      if (!eof() && is_digit(peek())) return fail_here("invalid number");
    } else if (is_digit(peek())) {
      while (!eof() && is_digit(peek())) ++i_;
    } else {
      return fail_here("invalid number");
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (eof()) return fail_eof("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!eof() && is_digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return fail_eof("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!eof() && is_digit(peek())) ++i_;
    }
    v.text = std::string(s_.substr(begin, i_ - begin));
    v.end = i_;
    return v;
  }

  // Reads exactly four hex digits into one UTF-16 unit, for example "00e9" into 0xE9. Upper and
  // lower case digits are both taken.
  Result<unsigned> hex4() {
    unsigned unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail_eof("EOF while parsing a string");
      const int h = hex_value(peek());
      if (h < 0) return fail_here("invalid escape");
      unit = unit * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    return unit;
  }

  // At the opening quote; leaves I past the closing quote.
  Result<std::string> parse_string() {
    // Steps past the opening quote.
    ++i_;
    std::string out;
    while (true) {
      if (eof()) return fail_eof("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        ++i_;
        if (eof()) return fail_eof("EOF while parsing a string");
        const char e = peek();
        ++i_;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto unit = hex4();
            if (!unit) return std::unexpected(unit.error());
            char32_t cp = *unit;
            // A low surrogate that comes with no high surrogate before it is refused.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail_here("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (eof()) return fail_eof("EOF while parsing a string");
                return fail_here("unexpected end of hex escape");
              }
              i_ += 2;
              auto low = hex4();
              if (!low) return std::unexpected(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF)
                return fail_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            // Steps back so that the offset counts the bad escape letter, not the byte after it.
            --i_;
            return fail_here("invalid escape");
        }
        continue;
      }
      // Raw control bytes inside a string must be escaped, so they fail here.
      if (static_cast<unsigned char>(c) < 0x20)
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (static_cast<unsigned char>(c) < 0x80) {
        // A run of plain characters goes in at once.
        std::size_t run = i_ + 1;
        while (run < s_.size()) {
          const auto next = static_cast<unsigned char>(s_[run]);
          if (next < 0x20 || next >= 0x80 || next == '"' || next == '\\') break;
          ++run;
        }
        out.append(s_.substr(i_, run - i_));
        i_ = run;
        continue;
      }
      // A byte of 0x80 or above must begin one well-formed UTF-8 sequence. Its raw bytes are
      // copied as they stand, not re-encoded.
      std::size_t next = i_;
      if (!text::decode_utf8(s_, next)) return fail_here("invalid unicode code point");
      out.append(s_.substr(i_, next - i_));
      i_ = next;
    }
  }

  Result<Value> parse_array() {
    // The depth is checked before anything else is read. Only a successful close lowers it again.
    if (++depth_ > kMaxDepth) return fail_here("recursion limit exceeded");
    Value v;
    v.type = Type::Array;
    v.start = i_ + 1;
    ++i_;
    skip_space();
    if (!eof() && peek() == ']') {
      ++i_;
    } else {
      // Marks where this array's items begin on the shared stack; any nested container pushes
      // above this point and takes its own items back before returning.
      const std::size_t first = items_.size();
      while (true) {
        auto item = parse_value();
        if (!item) return item;
        items_.push_back(std::move(*item));
        skip_space();
        if (eof()) return fail_eof("EOF while parsing a list");
        if (peek() == ',') {
          ++i_;
          skip_space();
          // "[1,]" fails at the "]" as a trailing comma.
          if (!eof() && peek() == ']') return fail_here("trailing comma");
          continue;
        }
        if (peek() == ']') {
          ++i_;
          break;
        }
        return fail_here("expected `,` or `]`");
      }
      take_from(items_, first, v.items);
    }
    v.end = i_;
    --depth_;
    return v;
  }

  Result<Value> parse_object() {
    if (++depth_ > kMaxDepth) return fail_here("recursion limit exceeded");
    Value v;
    v.type = Type::Object;
    v.start = i_ + 1;
    ++i_;
    skip_space();
    if (!eof() && peek() == '}') {
      ++i_;
    } else {
      const std::size_t first = members_.size();
      while (true) {
        skip_space();
        if (eof()) return fail_eof("EOF while parsing an object");
        // Keys must be strings; for example, {1:2} fails at the "1".
        if (peek() != '"') return fail_here("key must be a string");
        Member m;
        auto key = parse_string();
        if (!key) return std::unexpected(key.error());
        m.key = std::move(*key);
        // Records where the key ends: the count of bytes consumed including its closing quote. A
        // duplicate key is reported there.
        m.key_end = i_;
        skip_space();
        if (eof()) return fail_eof("EOF while parsing an object");
        if (peek() != ':') return fail_here("expected `:`");
        ++i_;
        auto value = parse_value();
        if (!value) return value;
        m.value = std::move(*value);
        members_.push_back(std::move(m));
        skip_space();
        if (eof()) return fail_eof("EOF while parsing an object");
        if (peek() == ',') {
          ++i_;
          skip_space();
          if (!eof() && peek() == '}') return fail_here("trailing comma");
          continue;
        }
        if (peek() == '}') {
          ++i_;
          break;
        }
        return fail_here("expected `,` or `}`");
      }
      take_from(members_, first, v.members);
    }
    v.end = i_;
    --depth_;
    return v;
  }
};

// Where a value of the wrong type is reported: a container where it opens,
// a scalar after it is read.
std::size_t type_error_offset(const Value& v) {
  // For example, a string "ab" starting the text is reported with offset 4, at its closing quote,
  // while an object is reported with offset 1, at its "{".
  return (v.type == Type::Array || v.type == Type::Object) ? v.start : v.end;
}

// Judged by the literal text alone, so "1e3" counts as floating point even though its value is
// whole.
bool has_fraction_or_exponent(std::string_view literal) {
  return literal.find_first_of(".eE") != std::string_view::npos;
}

}  // namespace

// "0" counts as unsigned, but "-0" and "5.0" do not.
bool Value::is_unsigned_literal() const {
  return type == Type::Number && !text.empty() && text[0] != '-' && !has_fraction_or_exponent(text);
}

// Negative literals count as integers too; only '.', 'e' and 'E' rule a literal out.
bool Value::is_integer_literal() const {
  return type == Type::Number && !has_fraction_or_exponent(text);
}

// A linear scan; when a key appears more than once, the first member with that key wins.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string Error::to_string() const {
  // Writer errors have no offset, so they come back as the bare message.
  if (!offset) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Value> parse(std::string_view text) {
  Parser parser(text);
  auto value = parser.document();
  // The parser gives only an offset; locate adds the line and column against the same text.
  if (!value) return std::unexpected(locate(std::move(value).error(), text));
  return value;
}

Error locate(Error error, std::string_view text) {
  if (!error.offset) return error;
  const std::size_t consumed = std::min(*error.offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < consumed; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  error.line = line;
  error.column = consumed - line_start;
  return error;
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      // Whether a number is called integer or floating point depends on its literal: "1.0" is
      // described as floating point `1.0`.
      return (has_fraction_or_exponent(v.text) ? "floating point `" : "integer `") + v.text + "`";
    case Type::String: {
      std::string out = "string ";
      write_escaped(out, v.text);
      return out;
    }
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  // Reached only for a Type value outside the listed ones.
  return "value";
}

Error error_at(std::string message, std::size_t offset) {
  // Sets only the offset; read_document's call to locate fills in the line and column.
  return Error{std::move(message), offset};
}

Error invalid_type(const Value& v, std::string_view expected) {
  return error_at("invalid type: " + describe(v) + ", expected " + std::string(expected),
                  type_error_offset(v));
}

// Zero, one, two and three or more variants each get their own wording.
std::string spell_variants(std::span<const std::string_view> variants) {
  std::string out;
  if (variants.size() == 0) return "no variants";
  if (variants.size() == 1) return "`" + std::string(*variants.begin()) + "`";
  if (variants.size() == 2) {
    out = "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
    return out;
  }
  out = "one of ";
  bool first = true;
  for (auto v : variants) {
    if (!first) out += ", ";
    first = false;
    // Appended piece by piece: g++ 12 at -O3 misreads the concatenation as an overlapping copy.
    out += '`';
    out += v;
    out += '`';
  }
  return out;
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

Result<bool> read_bool(const Value& v) {
  if (v.type != Type::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

Result<std::uint64_t> read_u64(const Value& v) {
  // A literal with a fraction or exponent fails as an invalid type. A negative or overlarge
  // integer, such as "-5" or "18446744073709551616", passes this check and then fails below as an
  // invalid value.
  if (v.type != Type::Number || has_fraction_or_exponent(v.text))
    return std::unexpected(invalid_type(v, "u64"));
  std::uint64_t out = 0;
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  const auto [ptr, ec] = std::from_chars(first, last, out);
  if (v.text[0] == '-' || ec != std::errc() || ptr != last)
    return std::unexpected(
        error_at("invalid value: integer `" + v.text + "`, expected u64", v.end));
  return out;
}

Result<std::size_t> read_variant(const Value& v, std::string_view enum_name,
                                 std::span<const std::string_view> variants) {
  // The match is exact and case-sensitive, and the index follows the order of VARIANTS.
  if (!v.is_string()) return std::unexpected(invalid_type(v, enum_name));
  std::size_t index = 0;
  for (auto spelling : variants) {
    if (v.text == spelling) return index;
    ++index;
  }
  return std::unexpected(
      error_at("unknown variant `" + v.text + "`, expected " + spell_variants(variants), v.end));
}

Result<void> read_record(const Value& v, std::string_view record_name,
                         std::initializer_list<Field> fields, std::string_view skip_key) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, record_name));
  // seen[k] records that fields[k] has been read, both to catch duplicates and to check required
  // fields afterwards.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& member : v.members) {
    // SKIP_KEY lets a tagged record's tag member pass without being taken for a field.
    if (!skip_key.empty() && member.key == skip_key) continue;
    std::size_t index = 0;
    for (const auto& field : fields) {
      if (field.key == member.key) break;
      ++index;
    }
    if (index == fields.size()) continue;
    // A duplicate is reported at the closing quote of its second key.
    if (seen[index])
      return std::unexpected(error_at("duplicate field `" + member.key + "`", member.key_end));
    seen[index] = true;
    // initializer_list has no operator[], so the field is reached through begin().
    auto read = fields.begin()[index].read(member.value);
    // The first field whose read fails ends the record. Because required fields are checked only
    // after the loop, a bad value is reported before a missing field.
    if (!read) return read;
  }
  std::size_t index = 0;
  for (const auto& field : fields) {
    if (field.required && !seen[index])
      return std::unexpected(error_at("missing field `" + std::string(field.key) + "`", v.end));
    ++index;
  }
  return {};
}

Result<std::size_t> read_tag(const Value& object, std::string_view tag_key,
                             std::span<const std::string_view> variants) {
  // Each tag is judged where it stands, so a bad first tag is reported before
  // a second one.
  std::optional<std::size_t> index;
  for (const auto& member : object.members) {
    if (member.key != tag_key) continue;
    // Every error about the tag is placed at the object's closing brace.
    if (index) return std::unexpected(error_at("duplicate field `" + member.key + "`", object.end));
    if (!member.value.is_string()) {
      return std::unexpected(error_at(
          "invalid type: " + describe(member.value) + ", expected variant identifier", object.end));
    }
    auto read = read_variant(member.value, "variant identifier", variants);
    // read_variant reports at the end of the string; at_end_of moves that report to the object's
    // closing brace.
    if (!read) return std::unexpected(at_end_of(object, read.error()));
    index = *read;
  }
  if (!index)
    return std::unexpected(error_at("missing field `" + std::string(tag_key) + "`", object.end));
  return *index;
}

Error at_end_of(const Value& object, Error error) {
  // Errors without an offset, which are writer errors, are left as they are.
  if (error.offset) error.offset = object.end;
  return error;
}

// ---- writing ----

void write_escaped(std::string& out, std::string_view text) {
  out += '"';
  write_escaped_content(out, text);
  out += '"';
}

void write_escaped_content(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Runs that need no escape are copied whole: a reply can hold many megabytes.
  const auto plain = [](char c) {
    return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plain(text[i])) {
      std::size_t end = i + 1;
      while (end < text.size() && plain(text[end])) ++end;
      out.append(text.substr(i, end - i));
      // Set to the last plain byte, since the loop's ++i then lands on the first byte that needs
      // an escape.
      i = end - 1;
      continue;
    }
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
}

void PrettyWriter::newline_indent(std::size_t level) {
  // In one-line mode nothing is added. Otherwise a line break is written, then two spaces for each
  // open container.
  if (one_line_) return;
  out_ += '\n';
  out_.append(2 * level, ' ');
}

void PrettyWriter::before_value() {
  // A value right after a key adds nothing, since key already wrote the comma and indent.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value takes no separator.
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline_indent(stack_.size());
}

void PrettyWriter::key(std::string_view key) {
  // Must be called inside an open object, since it reads the top frame.
  Frame& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline_indent(stack_.size());
  write_escaped(out_, key);
  out_ += one_line_ ? ":" : ": ";
  after_key_ = true;
}

void PrettyWriter::begin_object() {
  before_value();
  out_ += '{';
  // The frame marks an object, and it starts empty.
  stack_.push_back({true});
}

void PrettyWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false});
}

void PrettyWriter::end_object() {
  const Frame frame = stack_.back();
  stack_.pop_back();
  // An empty container closes right after it opens, as "{}" or "[]". Otherwise the closing brace
  // goes on its own line at the parent's indent. For example, begin_object, key("a"), number(1),
  // end_object gives "{\n  \"a\": 1\n}".
  if (!frame.empty) newline_indent(stack_.size());
  out_ += '}';
}

void PrettyWriter::end_array() {
  const Frame frame = stack_.back();
  stack_.pop_back();
  if (!frame.empty) newline_indent(stack_.size());
  out_ += ']';
}

void PrettyWriter::string(std::string_view text) {
  before_value();
  write_escaped(out_, text);
}

void PrettyWriter::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void PrettyWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyWriter::path(std::string_view native) {
  // The path is still written; the flag makes finish fail for the whole document.
  if (!text::is_valid_utf8(native)) invalid_path_ = true;
  string(native);
}

void PrettyWriter::optional_string(const std::optional<std::string>& text) {
  if (text)
    string(*text);
  else
    null();
}

// Called on an rvalue, so the text is moved out and the writer is used up.
Result<std::string> PrettyWriter::finish() && {
  if (invalid_path_)
    return std::unexpected(Error{"path contains invalid UTF-8 characters", std::nullopt});
  return std::move(out_);
}

}  // namespace tovik_core::json
