/*
 * Tests the JSON layer end to end. `parse` turns text into a `Value` tree or an error whose
 * `to_string` adds the line and column. The `read_*` helpers turn a `Value` into a typed result
 * with typed error messages. `read_record` visits an object's keys through per-field callbacks.
 * `PrettyWriter` collects calls in order, and `finish` returns either the text or the first error
 * it met.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace tovik_core::json {
namespace {

// Each case pairs an input with the exact text that `to_string` gives: the message followed by its
// position.
struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, ReportsMalformedTextWithItsPosition) {
  // Columns count from 1 at the offending character, so in "{} x" the stray `x` is column 4. Empty
  // input reports column 0 because no character was read. A line comment is refused at its first
  // column like any other non-value.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"// comment\n{}", "expected value at line 1 column 1"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    // ASSERT rather than EXPECT, so a case that unexpectedly parses ends the test before `error()`
    // is read from a success.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().to_string(), c.error) << c.text;
  }
}

TEST(JsonParse, KeepsEveryMemberInOrderWithDecodedStrings) {
  auto v = parse(R"( {"b": "\u00e9\ud83d\ude00\n", "a": [1, -2.5e3, true, null], "b": {}} )");
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[0].value.text, "\xC3\xA9\xF0\x9F\x98\x80\n");
  // Numbers keep their source spelling rather than a converted value.
  EXPECT_EQ(v->members[1].value.items[1].text, "-2.5e3");
  EXPECT_TRUE(v->members[1].value.items[2].boolean);
  EXPECT_TRUE(v->members[2].value.is_object());
  // `find` returns the first member with the key, even though a later "b" exists.
  EXPECT_EQ(v->find("b"), &v->members[0].value);
}

TEST(JsonParse, RefusesNestingBeyondItsLimit) {
  // 128 nested arrays parse; one level more fails. Only `message` is compared, without the
  // position.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// `read_u64` accepts only an integer literal within 0..18446744073709551615. A fraction or
// exponent counts as floating point even when the value is whole. Errors quote the literal as
// written.
TEST(JsonRead, UnsignedNumbersAreStrict) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"600.0", "invalid type: floating point `600.0`, expected u64"},
      {"6e2", "invalid type: floating point `6e2`, expected u64"},
      {"\"600\"", "invalid type: string \"600\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    auto n = read_u64(*v);
    // Either the number or the message is turned into text, so a single expected string covers
    // both outcomes.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message, c.outcome) << c.text;
  }
}

// Two variants are joined with "or"; three or more become "one of" followed by a comma list.
TEST(JsonRead, SpellsVariantListsAsSerdeDoes) {
  const std::string_view two[] = {"folder", "obsidian"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(spell_variants(two), "`folder` or `obsidian`");
  EXPECT_EQ(spell_variants(three), "one of `a`, `b`, `c`");
}

TEST(JsonRead, RecordFieldsReportDuplicatesAndMissingKeysWhereTheyStand) {
  auto read = [](std::string_view text) -> std::string {
    std::string a, b;
    // `read_document` parses the text and hands the root to the callback. Its errors carry
    // positions, which is what the expectations below compare.
    auto out = read_document(text, [&](const Value& v) -> Result<int> {
      TOVIK_TRY_VOID(read_record(v, "struct Pair",
                                 {{"a", true,
                                   [&](const Value& f) -> Result<void> {
                                     a = TOVIK_TRY(read_string(f));
                                     return {};
                                   }},
                                  {"b", true, [&](const Value& f) -> Result<void> {
                                     b = TOVIK_TRY(read_string(f));
                                     return {};
                                   }}}));
      return 0;
    });
    return out ? a + "," + b : out.error().to_string();
  };
  // Unknown keys are skipped, even repeated ones with different types, and fields may come in any
  // order.
  EXPECT_EQ(read(R"({"b":"2","x":[{}],"x":1,"a":"1"})"), "1,2");
  // A missing required field is reported at column 9, the closing brace, because it is only known
  // once the object ends.
  EXPECT_EQ(read(R"({"a":"1"})"), "missing field `b` at line 1 column 9");
  EXPECT_EQ(read("{\"a\":\"1\",\n\"a\":\"2\",\"b\":\"\"}"),
            "duplicate field `a` at line 2 column 3");
  // A field's type error points at its value, the `5` at column 6, and names the expected type.
  EXPECT_EQ(read(R"({"a":5,"b":"x"})"),
            "invalid type: integer `5`, expected a string at line 1 column 6");
  // A non-object root fails at column 1 and names the record's description.
  EXPECT_EQ(read(R"([1])"), "invalid type: sequence, expected struct Pair at line 1 column 1");
}

TEST(JsonWrite, PrettyAndOneLineLayouts) {
  // The writer is taken by value, so each layout starts fresh. `finish` needs an rvalue.
  const auto write = [](PrettyWriter w) {
    w.begin_object();
    w.key("name");
    w.string("a \"b\"\n\x1b/\xC3\xA9\\\t");
    w.key("list");
    w.begin_array();
    w.end_array();
    w.key("nested");
    w.begin_array();
    w.number(7);
    w.begin_object();
    w.key("flag");
    w.boolean(false);
    w.key("none");
    w.null();
    w.end_object();
    w.end_array();
    w.end_object();
    return std::move(w).finish().value();
  };
  EXPECT_EQ(write(PrettyWriter()),
            "{\n"
            "  \"name\": \"a \\\"b\\\"\\n\\u001b/\xC3\xA9\\\\\\t\",\n"
            "  \"list\": [],\n"
            "  \"nested\": [\n"
            "    7,\n"
            "    {\n"
            "      \"flag\": false,\n"
            "      \"none\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // Passing true selects the one-line layout, with no spaces after `:` or `,`.
  EXPECT_EQ(write(PrettyWriter(true)),
            "{\"name\":\"a \\\"b\\\"\\n\\u001b/\xC3\xA9\\\\\\t\",\"list\":[],"
            "\"nested\":[7,{\"flag\":false,\"none\":null}]}");
}

// A `path` that is not UTF-8 does not stop later calls. Instead, `finish` drops all the text and
// returns that error.
TEST(JsonWrite, PathThatIsNotUtf8FailsTheWholeWrite) {
  PrettyWriter w;
  w.begin_array();
  w.path("ok");
  w.path("bad\xFF");
  w.end_array();
  auto text = std::move(w).finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tovik_core::json
