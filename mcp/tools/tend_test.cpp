/*
 * Tests for the tend tools: summary_text, parse_mode, the tool definitions, and the preview
 * rendering checked against whole_built, a reference that makes the same reply with Json values in
 * one piece. One test drives the real server loop over file descriptors for four trees and matches
 * each written line to the reference. The TendTools fixture keeps a temporary state folder
 * (through TOVIK_STATE_DIR) and a small project registered as tree "demo". Calls to propose_reorg,
 * apply_moves, tend and organize run against that fixture, and the tests check the reply text, the
 * structured result, the files on disk, the receipts and the undo records.
 */
#include "mcp/tools/tend.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/scan.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"
#include "core/text.hpp"
#include "core/undone.hpp"
#include "llm/planning.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/tool_test_support.hpp"

namespace tovik_mcp::tools::tend {
namespace {

namespace fs = std::filesystem;
using tovik_core::engine::Confidence;
using tovik_core::engine::Plan;
using tovik_core::engine::PlannedAction;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;
using testing::whole;

// A preview reply as it was made before it was written as it is made: the
// whole text and the whole value, then the line. The written reply must
// match it byte for byte.
namespace whole_built {

// Lossy conversion, so that a path whose bytes are not valid UTF-8 still becomes a string the Json
// value can hold.
std::string path_text(const fs::path& path) {
  return tovik_core::text::lossy(path);
}

// Builds the action as a Json object. When it is dumped, the keys come out in alphabetical order,
// as the expected text in the tests shows, and the compact writer must write them in that order
// too.
Json action_json(const PlannedAction& action) {
  Json out = Json::object();
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        out["op"] = action.op();
        out["reason"] = a.reason;
        // CreateDir and UpdateDoc hold a single path, and it is reported under "to". The other
        // three kinds name their target in a field called to.
        if constexpr (std::is_same_v<A, PlannedAction::CreateDir> ||
                      std::is_same_v<A, PlannedAction::UpdateDoc>)
          out["to"] = path_text(a.path);
        else
          out["to"] = path_text(a.to);
        // For a Merge, "from" is an array of every source, in the plan's order. Move and Rename
        // give one path, and CreateDir and UpdateDoc have no "from" at all.
        if constexpr (std::is_same_v<A, PlannedAction::Merge>) {
          Json from = Json::array();
          for (const auto& source : a.from) from.push_back(path_text(source));
          out["from"] = std::move(from);
        } else if constexpr (std::is_same_v<A, PlannedAction::Move> ||
                             std::is_same_v<A, PlannedAction::Rename>) {
          out["from"] = path_text(a.from);
        }
        // Only CreateDir has no confidence, so it is the one kind of action whose JSON has no
        // "confidence" key.
        if constexpr (!std::is_same_v<A, PlannedAction::CreateDir>)
          out["confidence"] = tovik_core::engine::to_string(a.confidence);
      },
      action.value);
  return out;
}

std::string plan_lines(const Plan& plan, const std::vector<std::string>& docs) {
  std::string text;
  // An empty plan shows a fixed sentence and never its own summary, so a summary such as "skipped
  // ..." does not appear in the text.
  if (plan.actions.empty()) {
    text = "nothing to move. it looks tidy already.";
  } else {
    text = plan.summary + "\n";
    // In the text, a path that is valid UTF-8 is shown as its raw bytes, and any other path goes
    // through lossy conversion. The JSON always uses path_text.
    const auto path = [](const fs::path& p) {
      return tovik_core::text::is_valid_utf8(p.native()) ? p.native() : path_text(p);
    };
    for (const auto& action : plan.actions) {
      text += "\n- ";
      std::visit(
          [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, PlannedAction::CreateDir>)
              text += "make the folder " + path(a.path);
            else if constexpr (std::is_same_v<A, PlannedAction::Move>)
              text += "move " + path(a.from) + " into " + path(a.to);
            else if constexpr (std::is_same_v<A, PlannedAction::Rename>)
              text += "rename " + path(a.from) + " to " + path(a.to);
            else if constexpr (std::is_same_v<A, PlannedAction::Merge>)
              text += "gather " + std::to_string(a.from.size()) + " into " + path(a.to);
            else
              text += "bring " + path(a.path) + " current";
            // Each kind of action ends with its reason in parentheses, even when the reason is
            // empty.
            text += " (" + a.reason + ")";
          },
          action.value);
    }
  }
  // The list of documents is added after the actions even when the plan is empty, so "nothing to
  // move" can still be followed by documents.
  if (!docs.empty()) {
    text += "\n\nthese docs would be brought current:";
    for (const auto& doc : docs) text += "\n- " + doc;
  }
  return text;
}

// The reply line (without its line feed) to request ID.
std::string reply(std::string_view id, const Plan& plan,
                  const std::optional<std::vector<std::string>>& docs, bool shows_applied) {
  Json actions = Json::array();
  for (const auto& action : plan.actions) actions.push_back(action_json(action));
  Json preview{{"summary", plan.summary}, {"actions", actions}, {"is_empty", plan.actions.empty()}};
  // doc_writes appears only when a list was passed. organize passes none, so its preview has no
  // such key at all, not even an empty array.
  if (docs) preview["doc_writes"] = *docs;
  if (shows_applied) preview["applied"] = false;
  // A missing list counts as empty for the text, so no documents section is written.
  const std::string text = plan_lines(plan, docs ? *docs : std::vector<std::string>{});
  const Json result{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})},
                    {"isError", false},
                    {"structuredContent", preview}};
  // The id is spliced in as raw JSON text, so "7" becomes the number 7. The dump replaces bytes
  // that are not valid UTF-8 instead of throwing. Because ASCII escaping is off, valid multibyte
  // text passes through unchanged.
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" +
         result.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

}  // namespace whole_built

// The JSON text of ACTIONS as the previews write them.
std::string actions_text(const std::vector<PlannedAction>& actions) {
  // Puts the writer's output for each action between brackets, with commas between items, so a
  // list of actions can be compared as a single JSON array.
  compact::Writer out;
  out.raw("[");
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out.raw(",");
    action_json(out, actions[i]);
  }
  out.raw("]");
  return out.text();
}

// The cases show the rules. A count of one is spelled "one" and larger counts are digits. Zero
// counts are dropped. Two parts are joined by "and", while three use commas and ", and". All zeros
// give "nothing changed".
TEST(SummaryText, JoinsTheNonZeroCounts) {
  struct Case {
    std::size_t moved, folders, docs;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, "nothing changed"},
      {1, 0, 0, "moved one file"},
      {0, 0, 2, "brought 2 docs current"},
      {2, 1, 0, "moved 2 files and made one folder"},
      {1, 0, 1, "moved one file and brought one doc current"},
      {3, 2, 1, "moved 3 files, made 2 folders, and brought one doc current"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_text(c.moved, c.folders, c.docs), c.text);
}

TEST(ParseMode, TrimsThenComparesExactly) {
  // Trimming also strips the trailing no-break space, not only ASCII spaces.
  EXPECT_EQ(parse_mode(" auto-tidy\u00a0"), tovik_core::Mode::AutoTidy);
  EXPECT_EQ(parse_mode("ask-first"), tovik_core::Mode::AskFirst);
  EXPECT_EQ(parse_mode("free-rein"), tovik_core::Mode::FreeRein);
  // The comparison is case-sensitive. The error quotes the input after trimming, with its
  // surrounding spaces gone but its case kept.
  EXPECT_EQ(parse_mode(" Free-Rein ").error(),
            "mode should be ask-first, auto-tidy, or free-rein, not Free-Rein.");
}

TEST(Definitions, AreTheFourToolsWithTheirExactTexts) {
  // Each definition must dump exactly as written here, with alphabetical keys, and in the order
  // propose_reorg, apply_moves, tend, organize.
  const std::string expected[] = {
      R"({"description":"look at a tree and describe where things would go, without moving )"
      R"(anything. a read-only preview: the proposed moves and renames, why, and which of the )"
      R"(tree's own docs would be brought current. run apply_moves to gather them, or tend to do )"
      R"(both at once.","inputSchema":{"additionalProperties":false,"properties":{"tree":)"
      R"({"description":"which tree to look at, by id, name, or folder path.","type":"string"}},)"
      R"("required":["tree"],"type":"object"},"name":"propose_reorg"})",
      R"({"description":"gather a tree's files into place, applying the plan you just saw from )"
      R"(propose_reorg, and bring the tree's docs current. every change is reversible. mode )"
      R"(decides how much is applied; the default applies the whole plan.","inputSchema":)"
      R"({"additionalProperties":false,"properties":{"mode":{"description":"how much to apply: )"
      R"(ask-first (nothing), auto-tidy (only the sure moves), or free-rein (the whole plan). )"
      R"(defaults to free-rein.","enum":["ask-first","auto-tidy","free-rein"],"type":"string"},)"
      R"("tree":{"description":"which tree to tidy, by id, name, or folder path.","type":)"
      R"("string"}},"required":["tree"],"type":"object"},"name":"apply_moves"})",
      R"({"description":"tend a tree: see what would move and which docs would refresh, and )"
      R"(optionally gather them in one pass. defaults to a preview; set apply to true to carry )"
      R"(it out, reversibly. for a preview only, propose_reorg does the same look.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"apply":{"description":)"
      R"("false (the default) previews; true carries the pass out.","type":"boolean"},"mode":)"
      R"({"description":"how much to apply when apply is true. defaults to the tree's own )"
      R"(setting.","enum":["ask-first","auto-tidy","free-rein"],"type":"string"},"tree":)"
      R"({"description":"which tree to tend, by id, name, or folder path.","type":"string"}},)"
      R"("required":["tree"],"type":"object"},"name":"tend"})",
      R"({"description":"a one-off tidy of any folder, whether or not it is a tree in tovik. )"
      R"(previews by default; set apply to true to gather the files, reversibly. tovik never )"
      R"(deletes and never overwrites.","inputSchema":{"additionalProperties":false,)"
      R"("properties":{"apply":{"description":"false (the default) previews; true carries the )"
      R"(tidy out.","type":"boolean"},"folder":{"description":"the folder to tidy, by path.",)"
      R"("type":"string"},"mode":{"description":"how much to apply when apply is true: )"
      R"(ask-first, auto-tidy, or free-rein. defaults to auto-tidy.","enum":["ask-first",)"
      R"("auto-tidy","free-rein"],"type":"string"}},"required":["folder"],"type":"object"},)"
      R"("name":"organize"})",
  };
  const auto defs = definitions();
  // The counts are checked first with ASSERT, so the loop below cannot index past the end of
  // expected.
  ASSERT_EQ(defs.size(), std::size(expected));
  for (std::size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(defs[i].to_json().dump(), expected[i]);
}

TEST(Preview, EveryKindOfActionHasItsLineAndItsJson) {
  // One action of each of the five kinds, with confidences that differ, followed by two documents,
  // so that every line shape and every JSON shape is checked once.
  const Plan plan{
      "/r",
      {{PlannedAction::CreateDir{"notes", "3 notes"}},
       {PlannedAction::Move{"a.md", "notes/a.md", "a note", Confidence::High}},
       {PlannedAction::Rename{"B.txt", "b.txt", "lower case", Confidence::Low}},
       {PlannedAction::Merge{{"x/1.md", "y/1.md"}, "z", "same stem", Confidence::Medium}},
       {PlannedAction::UpdateDoc{"AGENTS.md", "stale", Confidence::High}}},
      "gathering things"};
  EXPECT_EQ(plan_lines(plan, {"AGENTS.md", "CLAUDE.md"}),
            "gathering things\n"
            "\n- make the folder notes (3 notes)"
            "\n- move a.md into notes/a.md (a note)"
            "\n- rename B.txt to b.txt (lower case)"
            "\n- gather 2 into z (same stem)"
            "\n- bring AGENTS.md current (stale)"
            "\n\nthese docs would be brought current:\n- AGENTS.md\n- CLAUDE.md");
  // CreateDir has no confidence key, and UpdateDoc has no "from" key. The keys in each object are
  // in alphabetical order.
  EXPECT_EQ(
      actions_text(plan.actions),
      R"([{"op":"create-dir","reason":"3 notes","to":"notes"},)"
      R"({"confidence":"high","from":"a.md","op":"move","reason":"a note","to":"notes/a.md"},)"
      R"({"confidence":"low","from":"B.txt","op":"rename","reason":"lower case","to":"b.txt"},)"
      R"({"confidence":"medium","from":["x/1.md","y/1.md"],"op":"merge","reason":"same stem","to":"z"},)"
      R"({"confidence":"high","op":"update-doc","reason":"stale","to":"AGENTS.md"}])");

  const Plan empty{"/r", {}, "leaving this one as it is."};
  EXPECT_EQ(plan_lines(empty, {}), "nothing to move. it looks tidy already.");
  EXPECT_EQ(plan_lines(empty, {"CLAUDE.md"}),
            "nothing to move. it looks tidy already.\n\nthese docs would be brought current:\n- "
            "CLAUDE.md");
}

// Every kind of action, with text that must be escaped or is not UTF-8 in
// every place it can stand, in each preview's shape.
TEST(Preview, TheWrittenReplyIsTheWholeBuiltReply) {
  // This one string mixes characters JSON must escape, control bytes, and byte runs that are and
  // are not valid UTF-8. It is used as a path, a reason and a summary.
  const std::string odd = "q\"uote b\\ack \t\x01 caf\xC3\xA9 \xF0\x9F\x8C\xB2 bad\xFF half\xE2\x9C";
  // Also covers a Merge with an empty source list and an empty reason, and a merge target that
  // ends in a line feed.
  const Plan plan{
      "/r",
      {{PlannedAction::CreateDir{odd, odd}},
       {PlannedAction::Move{odd + ".md", "notes/" + odd, odd, Confidence::High}},
       {PlannedAction::Rename{"B\xC3.txt", "b.txt", "\xC3", Confidence::Low}},
       {PlannedAction::Merge{{"x/1.md", odd}, "z\n", odd, Confidence::Medium}},
       {PlannedAction::Merge{{}, "z", "", Confidence::Medium}},
       {PlannedAction::UpdateDoc{"AGENTS.md", "stale\xE2", Confidence::High}}},
      odd};
  const Plan empty{"/r", {}, "skipped \xFF"};
  const std::vector<std::string> docs{"AGENTS.md", "CLAUDE.md"};
  // Two plans, by a list of documents given or absent, by shows_applied off or on, makes eight
  // replies, each compared byte for byte.
  for (const Plan* p : {&plan, &empty}) {
    for (const auto& shown_docs : {std::optional(docs), std::optional<std::vector<std::string>>()}) {
      for (const bool shows_applied : {false, true}) {
        // The server's reply carries id 7, parsed as JSON, and the preview output. The reference
        // is given the same id as raw text.
        const server::Outgoing reply{tovik_core::json::parse("7").value(), std::nullopt,
                                     std::nullopt, preview(*p, shown_docs, shows_applied)};
        EXPECT_EQ(server::to_text(reply), whole_built::reply("7", *p, shown_docs, shows_applied));
      }
    }
  }
}

// What the server wrote for INPUT, through the loop as an agent meets it:
// files on both ends, so a reply of any size is written whole.
std::vector<std::string> serve_lines(const TempDir& dir, const std::string& input) {
  // The input is written to a file and opened as a descriptor. The output file is created or
  // truncated with mode 0600, so serve reads and writes real files.
  dir.write("in", input);
  const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // serve runs over the whole input, and the test expects it to report success.
  EXPECT_TRUE(server::serve(in, out));
  ::close(in);
  ::close(out);
  std::vector<std::string> lines;
  std::string text = dir.read("out");
  // Splits the output on line feeds. Each reply is one line ending in a line feed, and any text
  // after the last line feed is dropped.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The three previews of trees of several shapes, as the server writes them,
// against the reply built whole from the same plan.
TEST(Preview, TheServerWritesTheWholeBuiltReplyForTreesOfEveryShape) {
  // Three separate temporary folders: the state folder for the registry and receipts, the trees
  // themselves, and the files for server input and output.
  TempDir state, roots, io;
  ScopedEnv state_env{"TOVIK_STATE_DIR", state.path().string()};
  // The session token variable is given no value while the test runs.
  ScopedEnv token_env{"TOVIK_SESSION_TOKEN", std::nullopt};
  roots.mkdir("empty");
  // The names cover quotes, backslashes, tabs, control bytes, a line feed, bytes that are not
  // valid UTF-8, and date-stamped or numbered series. They also include folders that each hold a
  // single file.
  for (const std::string name :
       {"a.pdf", "b.pdf", "c.pdf", "say \"hi\".pdf", "back\\slash.pdf", "tab\there.pdf",
        "\x01ctl.pdf", "line\nbreak.pdf", "caf\xC3\xA9.pdf", "\xF0\x9F\x8C\xB2.pdf", "bad\xFF.pdf",
        "half\xE2\x9C.pdf", "2024-03-01 standup.md", "2024-03-02 standup.md", "2024-03-03 standup.md",
        "IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg", "report v1.docx", "report v2.docx", "report v3.docx",
        "caf\xC3 alone/only.txt", "solo/only \"one\".txt"}) {
    // mixed and tidy receive the same files, and tidy is then gathered below, so the two trees
    // differ only in that one pass.
    roots.write("mixed/" + name, "x");
    roots.write("tidy/" + name, "x");
  }
  // Enough actions for a reply of many chunks.
  for (int folder = 0; folder < 30; ++folder)
    for (int i = 0; i < 100; ++i)
      roots.write("bulk/area " + std::to_string(folder) + "/" +
                      (i % 3 == 0 ? "paper " : i % 3 == 1 ? "IMG_" : "notes on ") +
                      std::to_string(i) + (i % 3 == 1 ? ".jpg" : i % 3 == 0 ? ".pdf" : ".md"),
                  std::string(i % 2, 'x'));

  // By now bulk holds 30 folders of 100 files each, 3000 in all. By i % 3 the names cycle through
  // pdf, jpg and md, and by i % 2 the contents alternate between empty and one byte.
  tovik_core::Store store;
  const std::vector<std::string> names{"empty", "mixed", "tidy", "bulk"};
  for (const auto& name : names) {
    auto tree = tovik_core::Tree::create(name, fs::canonical(roots / name));
    // The id is set to the folder name, so each tool can look up the tree by that name.
    tree.id = name;
    store.trees.push_back(std::move(tree));
  }
  // Saved into the temporary state folder that TOVIK_STATE_DIR points to. The server and call both
  // look trees up there.
  ASSERT_TRUE(store.save());
  // Carries out tidy's whole plan, so its later previews show what a tree looks like after it has
  // been gathered.
  ASSERT_TRUE(*call("apply_moves", {{"tree", "tidy"}}));

  // One tools/call request for each tool and each tree. Four trees times three tools gives ids 1
  // to 12, one request per line.
  std::string input;
  int id = 0;
  for (const auto& tree : store.trees) {
    for (const auto& [tool, arguments] :
         {std::pair{"propose_reorg", Json{{"tree", tree.id}}},
          std::pair{"tend", Json{{"tree", tree.id}}},
          std::pair{"organize", Json{{"folder", tree.root.string()}}}}) {
      const Json params{{"name", tool}, {"arguments", arguments}};
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
               R"(,"method":"tools/call","params":)" + params.dump() + "}\n";
    }
  }
  const auto lines = serve_lines(io, input);
  // Exactly one reply line per request, so the replies can be indexed by id.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(id));

  id = 0;
  for (const auto& tree : store.trees) {
    SCOPED_TRACE(tree.name);
    // The reference plan is made after the server has run. This is valid because every call sent
    // was a preview, which changes nothing.
    const auto plan = tovik_core::plan_folder_auto(tree.root, {}, {}, std::nullopt);
    ASSERT_TRUE(plan);
    const auto docs = doc_writes(tree.root, tovik_core::scan::scan(tree.root), tree.linked);
    ASSERT_TRUE(docs);
    // propose_reorg has a list of documents and no "applied" key. tend's preview has the list and
    // "applied": false. organize has no list of documents but does have "applied": false.
    const std::string propose = whole_built::reply(std::to_string(++id), *plan, *docs, false);
    const std::string tend = whole_built::reply(std::to_string(++id), *plan, *docs, true);
    const std::string organize =
        whole_built::reply(std::to_string(++id), *plan, std::nullopt, true);
    // Ids go up by three for each tree, so id minus 3, 2 and 1 index this tree's three reply
    // lines.
    EXPECT_EQ(lines[id - 3], propose);
    EXPECT_EQ(lines[id - 2], tend);
    EXPECT_EQ(lines[id - 1], organize);
    if (tree.name == "bulk") {
      // Over 512 KiB, which proves the server writes a long reply out in full.
      EXPECT_GT(propose.size(), 512u << 10);  // several chunks
    }
  }
}

// A tree with three loose PDFs (a sure gathering into a new folder) and a
// folder holding one file (a lift of medium confidence).
class TendTools : public ::testing::Test {
 protected:
  // Member initialisers run before this body, so the store is saved into the temporary state
  // folder. The medium-confidence lift is what separates auto-tidy from free-rein in the tests
  // below.
  TendTools() {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) project.write(name, "%PDF");
    project.write("solo/only.txt", "just me");
    auto tree = tovik_core::Tree::create("demo", project.path());
    tree.id = "t-1";
    tovik_core::Store store;
    store.trees.push_back(tree);
    EXPECT_TRUE(store.save());
  }

  // call is dereferenced directly because every name used here is a tool of this module. On
  // success, the output passes through whole before the tests read its text and structured value.
  ToolResult run(std::string_view name, Json arguments) {
    auto result = *call(name, arguments);
    if (result) *result = whole(std::move(*result));
    return result;
  }

  // What the planner makes of the folder now, as the tools must show it.
  Plan plan_now(const fs::path& root) {
    auto plan = tovik_core::plan_folder_auto(root, {}, {}, std::nullopt);
    EXPECT_TRUE(plan);
    return *plan;
  }

  // Undoes the receipt ID as the desktop program does, and remembers it.
  void undo(const std::string& id) {
    // Load, undo, then record the undo. That record is what makes later tend passes hold the
    // undone moves back.
    const auto receipt = tovik_core::storage::load_receipt(id);
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    const auto report = tovik_core::apply::undo(*receipt);
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_TRUE(tovik_core::undone::note_undo(*receipt, *report, "2026-03-01T10:00:00Z"));
  }

  // Receipt ids are the file stems in state/receipts. If that folder is missing, the error_code
  // form of the iterator yields no entries instead of throwing.
  std::vector<std::string> receipts() {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state / "receipts", ec))
      ids.push_back(entry.path().stem().string());
    return ids;
  }

  // state must be declared before state_env, because the environment value is read from
  // state.path() when state_env is constructed.
  TempDir state, project;
  ScopedEnv state_env{"TOVIK_STATE_DIR", state.path().string()};
  ScopedEnv token_env{"TOVIK_SESSION_TOKEN", std::nullopt};
};

TEST_F(TendTools, ProposeReorgPreviewsWithoutChangingAnything) {
  const Plan plan = plan_now(project.path());
  // Five actions: one new folder, three moves of the PDFs into it, and the lift of only.txt out of
  // solo.
  ASSERT_EQ(plan.actions.size(), 5u);
  const auto result = run("propose_reorg", {{"tree", "demo"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, plan_lines(plan, {"AGENTS.md", "CLAUDE.md"}));
  EXPECT_EQ(*result->structured, (Json{{"actions", Json::parse(actions_text(plan.actions))},
                                       {"doc_writes", {"AGENTS.md", "CLAUDE.md"}},
                                       {"is_empty", false},
                                       {"summary", plan.summary}}));
  EXPECT_TRUE(project.exists("a.pdf"));
  // The preview writes no agent documents and saves no receipt.
  EXPECT_FALSE(project.exists("AGENTS.md"));
  EXPECT_TRUE(receipts().empty());
}

TEST_F(TendTools, ApplyMovesCarriesOutTheWholePlanByDefault) {
  const auto result = run("apply_moves", {{"tree", "t-1"}});
  ASSERT_TRUE(result) << result.error();
  // 4 moves are the three PDFs plus only.txt. The one folder made is references.
  EXPECT_EQ(
      result->text,
      "moved 4 files, made one folder, and brought 2 docs current. you can undo this whenever "
      "you like.");
  const Json& s = *result->structured;
  EXPECT_EQ(s["moved"], 4);
  EXPECT_EQ(s["folders_made"], 1);
  EXPECT_EQ(s["docs_refreshed"], 2);
  EXPECT_EQ(s["applied"], true);
  EXPECT_EQ(s["reversible"], true);
  EXPECT_TRUE(project.exists("references/a.pdf"));
  // The lone file is lifted to the tree's top level.
  EXPECT_TRUE(project.exists("only.txt"));
  const auto saved = tovik_core::storage::load_receipt(s["receipt_id"].get<std::string>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tree_id, "t-1");
  // The receipt saved under the returned id belongs to the tree and has the same summary as the
  // reply.
  EXPECT_EQ(saved->summary, s["summary"]);

  // Tidy now: a pass still runs and is recorded.
  const auto again = run("apply_moves", {{"tree", "demo"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->text,
            "nothing needed moving, and the tree's docs are current. it was already tidy.");
  // apply_moves saves a receipt even when nothing changes, unlike tend below.
  EXPECT_EQ(receipts().size(), 2u);
}

TEST_F(TendTools, ApplyMovesByMode) {
  // The mode is trimmed. auto-tidy carries out the three sure moves and leaves the
  // medium-confidence lift in place.
  const auto sure = run("apply_moves", {{"tree", "demo"}, {"mode", " auto-tidy "}});
  ASSERT_TRUE(sure) << sure.error();
  EXPECT_EQ(
      sure->text,
      "moved 3 files, made one folder, and brought 2 docs current. you can undo this whenever "
      "you like.");
  EXPECT_TRUE(project.exists("solo/only.txt"));

  const auto held = run("apply_moves", {{"tree", "demo"}, {"mode", "ask-first"}});
  ASSERT_TRUE(held) << held.error();
  // ask-first applies nothing, yet apply_moves still saves a receipt, which brings the count to
  // two.
  EXPECT_EQ(held->text, "nothing changed. you can undo this whenever you like.");
  EXPECT_TRUE(project.exists("solo/only.txt"));
  EXPECT_EQ(receipts().size(), 2u);
}

TEST_F(TendTools, ApplyMovesReadsTheModeBeforeTheStore) {
  // With trees.json corrupt, a bad mode is reported before the store is read, and so is a missing
  // tree. Only a valid call reaches the failure to read the store.
  state.write("trees.json", "{");
  EXPECT_EQ(run("apply_moves", {{"tree", "demo"}, {"mode", "Free-Rein"}}).error(),
            "mode should be ask-first, auto-tidy, or free-rein, not Free-Rein.");
  EXPECT_EQ(run("apply_moves", {{"mode", "Free-Rein"}}).error(), "this tool needs a tree.");
  EXPECT_TRUE(run("apply_moves", {{"tree", "demo"}})
                  .error()
                  .starts_with("tovik could not read its trees: "));
}

TEST_F(TendTools, TendPreviewsUnlessApplyIsTrue) {
  // Only a JSON true applies. The string "true" and the number 1 both preview, and while
  // previewing the mode is not checked, so "nonsense" passes.
  for (const Json& apply : {Json("true"), Json(1), Json(false)}) {
    const auto result = run("tend", {{"tree", "demo"}, {"apply", apply}, {"mode", "nonsense"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result->structured)["applied"], false);
    EXPECT_EQ((*result->structured)["doc_writes"], (Json{"AGENTS.md", "CLAUDE.md"}));
    EXPECT_EQ(result->text, plan_lines(plan_now(project.path()), {"AGENTS.md", "CLAUDE.md"}));
  }
  EXPECT_TRUE(project.exists("a.pdf"));
  // Once apply is true, the mode is parsed and rejected.
  EXPECT_EQ(run("tend", {{"tree", "demo"}, {"apply", true}, {"mode", "nonsense"}}).error(),
            "mode should be ask-first, auto-tidy, or free-rein, not nonsense.");
}

TEST_F(TendTools, TendAppliesByTheTreesModeAndSavesNoReceiptWhenNothingChanged) {
  // With no mode given, tend uses the tree's own setting. Here that gathers the three PDFs and
  // leaves the lift.
  const auto first = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      first->text,
      "moved 3 files, made one folder, and brought 2 docs current. you can undo this whenever "
      "you like.");
  EXPECT_EQ(receipts(),
            std::vector<std::string>{(*first->structured)["receipt_id"].get<std::string>()});

  const auto second = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(second) << second.error();
  // A tend pass that changes nothing saves no receipt. It returns a null receipt_id and reversible
  // false, but still gives the plan's summary.
  EXPECT_EQ(second->text, "already tidy, and the context is current.");
  EXPECT_EQ(*second->structured, (Json{{"applied", true},
                                       {"docs_refreshed", 0},
                                       {"folders_made", 0},
                                       {"moved", 0},
                                       {"receipt_id", nullptr},
                                       {"reversible", false},
                                       {"summary", plan_now(project.path()).summary}}));
  EXPECT_EQ(receipts().size(), 1u);

  const auto all = run("tend", {{"tree", "demo"}, {"apply", true}, {"mode", "free-rein"}});
  ASSERT_TRUE(all) << all.error();
  // Free rein then carries out the remaining medium-confidence lift.
  EXPECT_TRUE(all->text.starts_with("moved one file")) << all->text;
}

// A move the user undid is not carried out again by tending, while the
// file stays where the undo put it; asked for outright, it is.
TEST_F(TendTools, TendDoesNotRedoWhatTheUserUndid) {
  const auto first = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first->structured)["moved"], 3);
  // The undo puts the three PDFs back at the top level and records that it happened.
  undo((*first->structured)["receipt_id"].get<std::string>());
  ASSERT_TRUE(project.exists("a.pdf"));

  const auto again = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(again) << again.error();
  // The recorded undo holds back all three PDF moves, and the folder they would have gone into.
  EXPECT_EQ((*again->structured)["moved"], 0);
  EXPECT_EQ((*again->structured)["folders_made"], 0);
  // Free rein still lifts the lone file, which was never undone.
  const auto free = run("tend", {{"tree", "demo"}, {"apply", true}, {"mode", "free-rein"}});
  ASSERT_TRUE(free) << free.error();
  EXPECT_EQ((*free->structured)["moved"], 1);
  EXPECT_TRUE(project.exists("only.txt"));
  // The undone PDFs stay at the top level, and no references folder is made.
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) EXPECT_TRUE(project.exists(name)) << name;
  EXPECT_FALSE(project.exists("references"));

  // apply_moves does not look at the undo records, so it carries out the PDF moves again.
  const auto asked = run("apply_moves", {{"tree", "demo"}});
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ((*asked->structured)["moved"], 3);
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    EXPECT_TRUE(project.exists(fs::path("references") / name)) << name;
}

// A file edited since its undo is free again, but a group goes whole: while
// the rest of it stays undone, the edited file stays too, and the answer
// says what was left. A record that cannot be read is set aside, and the
// answer says that earlier undos could not be honoured.
TEST_F(TendTools, TendCarriesOutWhatNoLongerHoldsAsUndone) {
  const auto first = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(first) << first.error();
  undo((*first->structured)["receipt_id"].get<std::string>());

  // Only a.pdf changes. The three moves form one group, so while b.pdf and c.pdf are unchanged all
  // three stay held, and held_back counts 3.
  project.write("a.pdf", "%PDF, edited since");
  const auto edited = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(edited->text.ends_with(
      ". left 3 moves alone because the user undid them; apply_moves or the proposal in the "
      "tovik panel carries them out on request."))
      << edited->text;
  EXPECT_EQ((*edited->structured)["moved"], 0);
  EXPECT_EQ((*edited->structured)["held_back"], 3);
  EXPECT_FALSE(project.exists("references"));

  // Once every file in the group has changed, the whole group is free, and the held_back key is
  // left out.
  project.write("b.pdf", "%PDF, edited since");
  project.write("c.pdf", "%PDF, edited since");
  const auto freed = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ((*freed->structured)["moved"], 3);
  EXPECT_FALSE(freed->structured->contains("held_back"));
  EXPECT_TRUE(project.exists("references/a.pdf"));
  undo((*freed->structured)["receipt_id"].get<std::string>());

  // A corrupt undo record is renamed with an "unreadable-" suffix, keeping its bytes. The pass
  // goes ahead as if nothing had been undone and says so in its text.
  state.write("undone.json", "{not json");
  const auto unreadable = run("tend", {{"tree", "demo"}, {"apply", true}});
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_EQ((*unreadable->structured)["moved"], 3);
  EXPECT_NE(unreadable->text.find("earlier undos could not be honoured"), std::string::npos)
      << unreadable->text;
  EXPECT_FALSE(state.exists("undone.json"));
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(state.path()))
    if (entry.path().filename().string().starts_with("undone.json.unreadable-"))
      aside.push_back(state.read(entry.path().filename()));
  EXPECT_EQ(aside, std::vector<std::string>{"{not json"});
}

// A move its receipt could not record could not be undone: a receipts
// folder that cannot be written stops every pass before its first move.
TEST_F(TendTools, AReceiptsFolderThatCannotBeWrittenStopsThePassBeforeAnyMove) {
  // A plain file where the receipts folder should be makes creating that folder fail with EEXIST.
  // Each tool puts its own prefix on the same error.
  state.write("receipts", "not a folder");
  const std::string refused =
      ": io error at " + (state / "receipts").string() + ": File exists (os error 17)";
  const struct {
    const char* tool;
    Json arguments;
    std::string error;
  } cases[] = {
      {"apply_moves", {{"tree", "demo"}}, "tovik could not gather the files" + refused},
      {"tend", {{"tree", "demo"}, {"apply", true}}, "tovik could not tend the tree" + refused},
      {"organize",
       {{"folder", project.path().string()}, {"apply", true}, {"mode", "free-rein"}},
       "tovik could not gather the files" + refused},
  };
  for (const auto& c : cases) {
    const auto result = run(c.tool, c.arguments);
    ASSERT_FALSE(result) << c.tool;
    EXPECT_EQ(result.error(), c.error);
    // The failure comes before any move or document write.
    EXPECT_TRUE(project.exists("a.pdf")) << c.tool;
    EXPECT_FALSE(project.exists("AGENTS.md")) << c.tool;
  }
}

TEST_F(TendTools, OrganizeTidiesAnyFolderWithoutLocksOrATree) {
  auto store = tovik_core::Store::load();
  // An empty relative lock is added to the stored tree. organize still gathers the files, which
  // shows it does not apply tree locks.
  store->trees[0].locks.relative = {""};
  ASSERT_TRUE(store->save());

  // A path ending in "/solo/.." resolves to the project root, so the preview matches the plan made
  // for the root.
  const auto preview = run("organize", {{"folder", project.path().string() + "/solo/.."}});
  ASSERT_TRUE(preview) << preview.error();
  const Plan plan = plan_now(project.path());
  EXPECT_EQ(preview->text, plan_lines(plan, {}));
  EXPECT_FALSE(preview->structured->contains("doc_writes"));
  EXPECT_EQ((*preview->structured)["applied"], false);
  EXPECT_EQ((*preview->structured)["is_empty"], false);

  const auto applied = run("organize", {{"folder", project.path().string()}, {"apply", true}});
  ASSERT_TRUE(applied) << applied.error();
  // organize's default mode gathers the three sure moves. It writes no agent documents, and its
  // receipt has no tree.
  EXPECT_EQ(applied->text,
            "moved 3 files and made one folder. you can undo this whenever you like.");
  EXPECT_FALSE(project.exists("AGENTS.md"));
  const auto saved =
      tovik_core::storage::load_receipt((*applied->structured)["receipt_id"].get<std::string>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tree_id, std::nullopt);

  struct Case {
    Json mode;
    const char* text;
  };
  // After that pass only the medium-confidence lift is left. The default mode and ask-first each
  // apply nothing, save no receipt and give no structured result, only advice.
  const Case cases[] = {
      {nullptr,
       "nothing here was sure enough to gather on its own. free-rein gathers everything the "
       "preview showed."},
      {"ask-first",
       "ask-first holds everything for you to look over. run again with free-rein to gather what "
       "the preview "
       "showed."},
  };
  for (const auto& c : cases) {
    Json args{{"folder", project.path().string()}, {"apply", true}};
    if (!c.mode.is_null()) args["mode"] = c.mode;
    const auto result = run("organize", args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, c.text);
    EXPECT_FALSE(result->structured);
  }
  // Free rein carries out the lift. The next free-rein run has nothing left to do, so it saves no
  // receipt, which leaves two receipts in all.
  ASSERT_TRUE(run("organize",
                  {{"folder", project.path().string()}, {"apply", true}, {"mode", "free-rein"}}));
  const auto tidy = run(
      "organize", {{"folder", project.path().string()}, {"apply", true}, {"mode", "free-rein"}});
  ASSERT_TRUE(tidy);
  EXPECT_EQ(tidy->text, "nothing to apply. the folder is already tidy.");
  EXPECT_EQ(receipts().size(), 2u);
}

TEST_F(TendTools, OrganizeNamesAFolderItCannotFind) {
  const std::string missing = (project / "nowhere").string();
  // The folder argument is trimmed, and the error quotes the trimmed path.
  EXPECT_EQ(
      run("organize", {{"folder", " " + missing + " "}}).error(),
      "tovik could not find the folder " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(run("organize", {{"tree", "demo"}}).error(), "this tool needs a folder.");
  // A NUL would cut the path short and tidy its parent instead.
  const std::string cut = project.path().string() + std::string("\0/solo", 6);
  EXPECT_EQ(
      run("organize", {{"folder", cut}, {"apply", true}}).error(),
      "tovik could not find the folder " + cut + ": file name contained an unexpected NUL byte");
  EXPECT_TRUE(project.exists("a.pdf"));
}

// A tree adopted at the file system's root is never walked, nor written to.
TEST_F(TendTools, TreeToolsRefuseATreeAtTheSystemsRoot) {
  // Lists the top of / before the calls, to check afterwards that nothing was written there.
  const auto before = tovik_core::testing::top_listing("/");
  auto root = tovik_core::Tree::create("everything", "/");
  root.id = "t-root";
  tovik_core::Store store;
  store.trees.push_back(root);
  ASSERT_TRUE(store.save());
  const std::string refusal =
      "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)";
  // Both sets of arguments, with and without apply, across all three tree tools: six calls, each
  // refused with the same message.
  for (const Json& args : {Json{{"tree", "t-root"}}, Json{{"tree", "t-root"}, {"apply", true}}})
    for (const char* tool : {"propose_reorg", "apply_moves", "tend"}) {
      SCOPED_TRACE(std::string(tool) + args.dump());
      EXPECT_EQ(run(tool, args).error(), refusal);
    }
  EXPECT_TRUE(receipts().empty());
  EXPECT_EQ(tovik_core::testing::top_listing("/"), before);
}

TEST_F(TendTools, TreeToolsUseTheRegistryLookup) {
  for (const char* tool : {"propose_reorg", "apply_moves", "tend"}) {
    // A missing tree argument and an unknown tree give the same message from every tree tool.
    EXPECT_EQ(run(tool, Json::object()).error(), "this tool needs a tree.");
    EXPECT_EQ(run(tool, {{"tree", "elsewhere"}}).error(),
              "no tree matches elsewhere. see list_trees, or adopt it in tovik first.");
  }
}

}  // namespace
}  // namespace tovik_mcp::tools::tend
