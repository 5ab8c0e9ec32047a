/*
 * Tests the command layer's building blocks: Guarded poisoning, the Args readers through a
 * parameterised table, lookup of handlers by exact name, and compact JSON for text that is not
 * valid UTF-8. Each table case runs the reader named by its kind on a command called "cmd". It
 * compares either the decoded value dumped as JSON or the exact error text, so any change to a
 * reader's wording or to Args::fail's prefix shows up here. The dispatch test builds a full
 * AppState by hand and checks that names differing only in case or a trailing space run nothing
 * and record nothing.
 */
#include "app/command.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/dispatch.hpp"
#include "app/recording_shell.hpp"

namespace tovik_app_lib {
namespace {

namespace json = tovik_core::json;

// value() throws when parsing fails, so a malformed table entry fails its test instead of being
// read as something else.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(Guarded, AnExceptionLeavingTheHolderPoisonsItForGood) {
  Guarded<int> guarded(1);
  EXPECT_THROW(
      {
        auto guard = guarded.lock();
        **guard = 2;
        throw std::runtime_error("body failed");
      },
      std::runtime_error);
  // The guard was still held when the exception left the block; that alone poisons the value.
  EXPECT_TRUE(guarded.poisoned());
  EXPECT_FALSE(guarded.lock().has_value());
  // A second failed lock shows that poisoning stays; a refused lock does not clear it.
  EXPECT_FALSE(guarded.lock().has_value());
}

TEST(Guarded, AGuardLeftNormallyKeepsTheValueUsable) {
  Guarded<int> guarded(1);
  { **guarded.lock() = 2; }
  auto guard = guarded.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 2);
}

struct ArgCase {
  const char* args;
  const char* key;
  const char* kind;
  const char* expected;  // the decoded value as JSON, or the error text
};

class ArgsDecoding : public testing::TestWithParam<ArgCase> {};

TEST_P(ArgsDecoding, DecodesByKindOrFailsWithTheShellsText) {
  const ArgCase& c = GetParam();
  const json::Value object = parse(c.args);
  const Args args("cmd", object);
  const std::string kind = c.kind;
  std::expected<Json, std::string> got;
  // Turns any Decoded<T> into Json. An error passes through unchanged. Optional results are
  // detected by has_value on the inner value, and an empty one becomes JSON null, so an absent key
  // and a null key both compare as "null".
  const auto wrap = [](auto decoded) -> std::expected<Json, std::string> {
    if (!decoded) return std::unexpected(decoded.error());
    if constexpr (requires { decoded->has_value(); }) {
      if (!decoded->has_value()) return Json(nullptr);
      return Json(**decoded);
    } else {
      return Json(*decoded);
    }
  };
  if (kind == "string") got = wrap(args.string(c.key));
  if (kind == "optional_string") got = wrap(args.optional_string(c.key));
  if (kind == "boolean") got = wrap(args.boolean(c.key));
  if (kind == "unsigned") got = wrap(args.unsigned_integer(c.key));
  if (kind == "optional_unsigned") got = wrap(args.optional_unsigned_integer(c.key));
  if (kind == "strings") got = wrap(args.strings(c.key));
  // Mode is compared by its to_string text rather than through wrap.
  if (kind == "mode") {
    auto mode = args.mode(c.key);
    got = mode ? std::expected<Json, std::string>(std::string(tovik_core::types::to_string(*mode)))
               : std::unexpected(mode.error());
  }
  // Successes are compared as dumped JSON, so a decoded string carries quotes ("t1") while an
  // error is compared as bare text.
  EXPECT_EQ(got ? got->dump() : got.error(), c.expected);
}

// The cases include absent and null keys, which share the "missing" text. They show that -1 and
// 1.5 are both refused by the u64 reader, with different wording, and that an absent optional
// unsigned key decodes to null. They also show that mode names are matched by exact case.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsDecoding,
    testing::Values(
        ArgCase{R"({"id":"t1"})", "id", "string", R"("t1")"},
        ArgCase{R"({})", "id", "string", "invalid args `id` for command `cmd`: missing required key id"},
        ArgCase{R"({"id":null})", "id", "string",
                "invalid args `id` for command `cmd`: missing required key id"},
        ArgCase{R"({"id":5})", "id", "string",
                "invalid args `id` for command `cmd`: invalid type: integer `5`, expected a string"},
        ArgCase{R"({"name":null})", "name", "optional_string", "null"},
        ArgCase{R"({"name":true})", "name", "optional_string",
                "invalid args `name` for command `cmd`: invalid type: boolean `true`, expected a string"},
        ArgCase{R"({"on":false})", "on", "boolean", "false"},
        ArgCase{R"({"on":"yes"})", "on", "boolean",
                "invalid args `on` for command `cmd`: invalid type: string \"yes\", expected a boolean"},
        ArgCase{R"({"minutes":0})", "minutes", "unsigned", "0"},
        ArgCase{R"({"minutes":-1})", "minutes", "unsigned",
                "invalid args `minutes` for command `cmd`: invalid value: integer `-1`, expected u64"},
        ArgCase{R"({"minutes":1.5})", "minutes", "unsigned",
                "invalid args `minutes` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
        ArgCase{R"({})", "maxDepth", "optional_unsigned", "null"},
        ArgCase{R"({"p":["a","b"]})", "p", "strings", R"(["a","b"])"},
        ArgCase{R"({"p":["a",1]})", "p", "strings",
                "invalid args `p` for command `cmd`: invalid type: integer `1`, expected a string"},
        ArgCase{R"({"mode":"ask-first"})", "mode", "mode", R"("ask-first")"},
        ArgCase{R"({"mode":"ASK-FIRST"})", "mode", "mode",
                "invalid args `mode` for command `cmd`: unknown variant `ASK-FIRST`, expected one of "
                "`ask-first`, `auto-tidy`, `free-rein`"}));

TEST(Dispatch, AnUnknownNameRunsNothing) {
  auto [tx, rx] = tovik_core::channel::make_channel<DaemonMsg>();
  // The store, proposals and daemon status start empty, so nothing is looked up beyond the handler
  // name.
  AppState state{tx, std::make_shared<Guarded<tovik_core::Store>>(),
                 std::make_shared<Guarded<std::vector<Proposal>>>(),
                 std::make_shared<std::atomic<bool>>(true), std::make_shared<Guarded<DaemonStatus>>()};
  RecordingShell shell;
  CommandContext context{shell, state};
  const json::Value args = parse("{}");
  // Handlers are found by exact name only: a change of case or a trailing space finds nothing, and
  // no shell record is made.
  EXPECT_FALSE(invoke_handler(context, "no_such_command", args).has_value());
  EXPECT_FALSE(invoke_handler(context, "Get_overview", args).has_value());
  EXPECT_FALSE(invoke_handler(context, "get_overview ", args).has_value());
  EXPECT_TRUE(shell.records().empty());
}

TEST(Answer, TextThatIsNotUtf8ShowsTheReplacementCharacter) {
  // "\xff" cannot start a UTF-8 sequence, so the output carries the three bytes of U+FFFD in its
  // place.
  EXPECT_EQ(to_compact_json(Json{{"name", "a\xff"}}), "{\"name\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tovik_app_lib
