#include "core/undone.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_core::undone {
namespace {

using engine::Confidence;
using engine::PlannedAction;
using testing::create_dir;
using testing::move;
using testing::ScopedEnv;
using testing::TempDir;

PlannedAction rename(const char* from, const char* to) {
  return {PlannedAction::Rename{from, to, "r", Confidence::High}};
}

apply::ActionRefs all(const std::vector<PlannedAction>& actions) {
  return apply::ActionRefs(actions.begin(), actions.end());
}

// Each action as "op path", the path its first.
std::vector<std::string> described(const apply::ActionRefs& refs) {
  std::vector<std::string> out;
  for (const PlannedAction& action : refs) {
    const fs::path path = std::visit(
        [](const auto& a) -> fs::path {
          if constexpr (requires { a.path; })
            return a.path;
          else if constexpr (requires { a.from.native(); })
            return a.from;
          else
            return a.to;
        },
        action.value);
    out.push_back(std::string(action.op()) + " " + path.string());
  }
  return out;
}

Stamp stamp_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

class Undone : public ::testing::Test {
 protected:
  // A pass of ACTIONS over the tree, undone, and the undo noted at AT.
  Receipt pass_and_undo(const std::vector<PlannedAction>& actions,
                        std::string at = "2026-03-01T10:00:00Z") {
    auto receipt = apply::apply_actions(tree.path(), all(actions), {}, "s", "t");
    EXPECT_TRUE(receipt) << receipt.error().to_string();
    const auto report = apply::undo(*receipt);
    EXPECT_TRUE(report) << report.error().to_string();
    const auto noted = note_undo(*receipt, *report, std::move(at));
    EXPECT_TRUE(noted) << noted.error().to_string();
    return *receipt;
  }

  Record loaded() {
    auto record = load();
    EXPECT_TRUE(record) << record.error().to_string();
    return record ? *record : Record{};
  }

  TempDir state;
  ScopedEnv env{"TOVIK_STATE_DIR", state.path().string()};
  TempDir tree;
};

// The undone pass gathered a.pdf and b.pdf into refs, renamed c.txt and
// filed d.md into docs; other.md came later. The plan now takes a.pdf
// elsewhere, and fills docs with other.md too.
TEST(HoldBack, HoldsWhatTheUserUndidWhileTheFileStaysAsTheUndoLeftIt) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> since;
    std::vector<std::string> held;
  };
  const std::vector<std::string> everything_undone = {"create-dir papers", "move a.pdf",
                                                      "create-dir refs",   "move b.pdf",
                                                      "rename c.txt",      "move d.md"};
  const std::vector<std::string> all_but_a = {"create-dir refs", "move b.pdf", "rename c.txt",
                                              "move d.md"};
  const std::vector<Case> cases = {
      {"nothing changed", [](const TempDir&) {}, everything_undone},
      {"a.pdf edited", [](const TempDir& d) { d.write("a.pdf", "%PDF, longer now"); }, all_but_a},
      {"a.pdf touched",
       [](const TempDir& d) {
         fs::last_write_time(d / "a.pdf", fs::last_write_time(d / "a.pdf") + std::chrono::hours(1));
       },
       all_but_a},
      {"a.pdf moved away", [](const TempDir& d) { fs::rename(d / "a.pdf", d / "away.pdf"); },
       all_but_a},
      {"a.pdf moved away and another file put in its place",
       [](const TempDir& d) {
         fs::rename(d / "a.pdf", d / "away.pdf");
         d.write("a.pdf", "%PDF a");
       },
       all_but_a},
      {"a.pdf and b.pdf edited",
       [](const TempDir& d) {
         d.write("a.pdf", "mine");
         d.write("b.pdf", "mine");
       },
       {"rename c.txt", "move d.md"}},
      {"d.md edited",
       [](const TempDir& d) { d.write("d.md", "edited"); },
       {"create-dir papers", "move a.pdf", "create-dir refs", "move b.pdf", "rename c.txt"}},
  };
  const std::vector<PlannedAction> plan = {
      create_dir("papers"),        move("a.pdf", "papers/a.pdf"),    create_dir("refs"),
      move("b.pdf", "refs/b.pdf"), rename("c.txt", "C.txt"),         create_dir("docs"),
      move("d.md", "docs/d.md"),   move("other.md", "docs/other.md")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state, tree;
    const ScopedEnv env("TOVIK_STATE_DIR", state.path().string());
    tree.write("a.pdf", "%PDF a");
    tree.write("b.pdf", "%PDF b");
    tree.write("c.txt", "c");
    tree.write("d.md", "d");
    const std::vector<PlannedAction> undone_pass = {
        create_dir("refs"),       move("a.pdf", "refs/a.pdf"), move("b.pdf", "refs/b.pdf"),
        rename("c.txt", "C.txt"), create_dir("docs"),          move("d.md", "docs/d.md")};
    const auto receipt = apply::apply_actions(tree.path(), all(undone_pass), {}, "s", "t");
    ASSERT_TRUE(receipt);
    const auto report = apply::undo(*receipt);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->put_back.size(), 4u);
    ASSERT_TRUE(note_undo(*receipt, *report, "2026-03-01T10:00:00Z"));
    tree.write("other.md", "o");
    c.since(tree);

    const auto record = load();
    ASSERT_TRUE(record);
    const apply::ActionRefs chosen = all(plan);
    const Split split = hold_back(tree.path(), chosen, *record);
    EXPECT_EQ(described(split.held), c.held);
    // What is not held stays, in plan order.
    std::vector<std::string> now;
    for (const auto& action : described(chosen))
      if (std::find(c.held.begin(), c.held.end(), action) == c.held.end()) now.push_back(action);
    EXPECT_EQ(described(split.now), now);
  }
}

// A tree named through a link is the same tree; another folder is not,
// even where a file there is the very file the record names.
TEST_F(Undone, HoldsOnlyUnderTheSameFolderHoweverItIsNamed) {
  tree.write("b.pdf", "%PDF b");
  pass_and_undo({move("b.pdf", "refs/b.pdf")});
  TempDir side;
  fs::create_symlink(tree.path(), side / "link");
  fs::create_hard_link(tree / "b.pdf", side / "b.pdf");
  const std::vector<PlannedAction> plan = {move("b.pdf", "refs/b.pdf")};
  const Record record = loaded();

  EXPECT_EQ(hold_back(side / "link", all(plan), record).held.size(), 1u);
  EXPECT_EQ(hold_back(tree.path() / ".", all(plan), record).held.size(), 1u);
  const Split elsewhere = hold_back(side.path(), all(plan), record);
  EXPECT_TRUE(elsewhere.held.empty());
  EXPECT_EQ(elsewhere.now.size(), 1u);
  EXPECT_EQ(hold_back(tree.path(), all(plan), Record{}).now.size(), 1u);
}

// What the record holds is read back as it was written, by a fresh load as
// after a restart, in its plain form on disk.
TEST_F(Undone, WhatWasUndoneSurvivesARestart) {
  tree.write("a.md", "a");
  tree.write("b.md", "bb");
  const Receipt receipt =
      pass_and_undo({create_dir("x"), move("a.md", "x/a.md"), move("b.md", "x/b.md")});

  const Record record = loaded();
  EXPECT_EQ(record.receipts,
            (std::vector<UndoneReceipt>{{receipt.id, "2026-03-01T10:00:00Z", "put back 2 files"}}));
  const Stamp a = stamp_at(tree / "a.md"), b = stamp_at(tree / "b.md");
  EXPECT_EQ(record.moves, (std::vector<PutBack>{{tree.path(), "a.md", "x/a.md", a},
                                                {tree.path(), "b.md", "x/b.md", b}}));
  ASSERT_NE(record.find(receipt.id), nullptr);
  EXPECT_EQ(record.find(receipt.id)->outcome, "put back 2 files");
  EXPECT_EQ(record.find("another"), nullptr);

  const auto move_text = [&](const char* from, const char* to, const Stamp& s) {
    return "    {\n      \"root\": \"" + tree.path().string() + "\",\n      \"from\": \"" + from +
           "\",\n      \"to\": \"" + to + "\",\n      \"device\": " + std::to_string(s.device) +
           ",\n      \"inode\": " + std::to_string(s.inode) +
           ",\n      \"size\": " + std::to_string(s.size) +
           ",\n      \"mtime_ns\": " + std::to_string(s.mtime_ns) + "\n    }";
  };
  EXPECT_EQ(state.read("undone.json"),
            "{\n  \"receipts\": [\n    {\n      \"receipt_id\": \"" + receipt.id +
                "\",\n      \"at\": \"2026-03-01T10:00:00Z\",\n      \"outcome\": \"put back 2 "
                "files\"\n    }\n  ],\n  \"moves\": [\n" +
                move_text("a.md", "x/a.md", a) + ",\n" + move_text("b.md", "x/b.md", b) +
                "\n  ]\n}");
}

TEST_F(Undone, AReaderReadsAgainOnlyWhenTheFileChanged) {
  Reader reader;
  EXPECT_EQ(reader.current(), Record{});
  tree.write("a.md", "a");
  const Receipt first = pass_and_undo({move("a.md", "x/a.md")});
  EXPECT_EQ(reader.current(), loaded());
  EXPECT_NE(reader.current().find(first.id), nullptr);

  // Unreadable: nothing is held back, and nothing fails.
  state.write("undone.json", "{not json");
  EXPECT_EQ(reader.current(), Record{});
  tree.write("b.md", "b");
  fs::remove(state / "undone.json");
  const Receipt second = pass_and_undo({move("b.md", "x/b.md")});
  EXPECT_EQ(reader.current(), loaded());
  EXPECT_NE(reader.current().find(second.id), nullptr);
  EXPECT_EQ(reader.current().find(first.id), nullptr);
}

// Each undo keeps only what still holds: a file changed since is
// forgotten, and a file undone again is remembered once, as last undone.
TEST_F(Undone, NoteUndoForgetsWhatNoLongerHolds) {
  for (const char* name : {"a.md", "b.md", "c.md"}) tree.write(name, name);
  pass_and_undo({move("a.md", "x/a.md"), move("b.md", "x/b.md")});
  tree.write("a.md", "edited since");
  pass_and_undo({move("c.md", "y/c.md")});
  const auto moves_of = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : loaded().moves) out.emplace_back(m.from.string(), m.to.string());
    return out;
  };
  using Moves = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(moves_of(), (Moves{{"b.md", "x/b.md"}, {"c.md", "y/c.md"}}));

  pass_and_undo({move("b.md", "z/b.md")});
  EXPECT_EQ(moves_of(), (Moves{{"c.md", "y/c.md"}, {"b.md", "z/b.md"}}));
  fs::remove(tree / "c.md");
  pass_and_undo({});
  EXPECT_EQ(moves_of(), (Moves{{"b.md", "z/b.md"}}));
  EXPECT_EQ(loaded().receipts.size(), 4u);
}

// A record that cannot be read may hold what the user undid: it is never
// written over, and an undo says so.
TEST_F(Undone, AnUnreadableRecordIsNotWrittenOver) {
  const struct {
    const char* name;
    std::string text;  // "<dir>": a folder
    TovikError::Kind kind;
  } cases[] = {
      {"not JSON", "{not json", TovikError::Kind::Json},
      {"not a list", R"({"receipts": [], "moves": 5})", TovikError::Kind::Json},
      {"a field missing", R"({"receipts": [{"receipt_id": "r", "at": "t"}]})",
       TovikError::Kind::Json},
      {"a negative size",
       R"({"moves": [{"root": "/r", "from": "a", "to": "b", "device": 1, "inode": 2, "size": -3,)"
       R"( "mtime_ns": 4}]})",
       TovikError::Kind::Json},
      {"not UTF-8", "{\"receipts\": [\xFF]}", TovikError::Kind::IoAt},
      {"a folder", "<dir>", TovikError::Kind::IoAt},
  };
  tree.write("a.md", "a");
  const auto receipt =
      apply::apply_actions(tree.path(), all({move("a.md", "x/a.md")}), {}, "s", "t");
  ASSERT_TRUE(receipt);
  const auto report = apply::undo(*receipt);
  ASSERT_TRUE(report);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state / "undone.json");
    if (c.text == "<dir>")
      state.mkdir("undone.json");
    else
      state.write("undone.json", c.text);
    auto before = testing::snapshot(state.path());
    before.erase("undone.json.lock");

    const auto noted = note_undo(*receipt, *report, "t");
    ASSERT_FALSE(noted);
    EXPECT_EQ(noted.error().kind(), c.kind) << noted.error().to_string();
    EXPECT_EQ(load().error().kind(), c.kind);
    EXPECT_EQ(Reader().current(), Record{});
    auto after = testing::snapshot(state.path());
    after.erase("undone.json.lock");
    EXPECT_EQ(after, before);
  }
}

TEST_F(Undone, KeepsTheNewestReceipts) {
  std::string text = "{\"receipts\": [";
  for (std::size_t i = 0; i < RECEIPTS_KEPT; ++i)
    text += std::string(i ? "," : "") + R"({"receipt_id": "r)" + std::to_string(i) +
            R"(", "at": "t", "outcome": "o"})";
  state.write("undone.json", text + "]}");
  const auto note = [](const char* id) {
    Receipt receipt = Receipt::create("/nowhere", "s", "t");
    receipt.id = id;
    return note_undo(receipt, {}, "now");
  };

  ASSERT_TRUE(note("newest"));
  auto receipts = loaded().receipts;
  ASSERT_EQ(receipts.size(), RECEIPTS_KEPT);
  EXPECT_EQ(receipts.front().receipt_id, "r1");
  EXPECT_EQ(receipts.back(), (UndoneReceipt{"newest", "now", "everything was back already"}));

  // Undone again, a receipt is the newest once, not twice.
  ASSERT_TRUE(note("r5"));
  receipts = loaded().receipts;
  ASSERT_EQ(receipts.size(), RECEIPTS_KEPT);
  EXPECT_EQ(receipts.front().receipt_id, "r1");
  EXPECT_EQ(receipts.back().receipt_id, "r5");
  EXPECT_EQ(std::count_if(receipts.begin(), receipts.end(),
                          [](const UndoneReceipt& r) { return r.receipt_id == "r5"; }),
            1);
}

// Two writers at once (the app and tovik-mcp) lose none of each other's
// entries.
TEST_F(Undone, WritersAtOnceLoseNothing) {
  constexpr int kEach = 10;
  const auto writer = [](const std::string& name) {
    for (int i = 0; i < kEach; ++i) {
      Receipt receipt = Receipt::create("/nowhere", "s", "t");
      receipt.id = name + std::to_string(i);
      EXPECT_TRUE(note_undo(receipt, {}, "t"));
    }
  };
  std::thread app(writer, "app-"), mcp(writer, "mcp-");
  app.join();
  mcp.join();
  const Record record = loaded();
  EXPECT_EQ(record.receipts.size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_NE(record.find("app-" + std::to_string(i)), nullptr);
    EXPECT_NE(record.find("mcp-" + std::to_string(i)), nullptr);
  }
}

}  // namespace
}  // namespace tovik_core::undone
