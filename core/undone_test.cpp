/*
 * Tests for the undone record. Once a pass is applied and undone, note_undo stores what was put
 * back in undone.json under TOVIK_STATE_DIR: one receipt line per undo, plus each returned file
 * with its root, from, to and a stamp (device, inode, size, mtime). hold_back later splits a plan
 * into actions held back and actions to run now. pass_and_undo chains apply_actions, undo and
 * note_undo in that order, since each step needs the result of the one before. Other tests cover
 * the on-disk text, rereading through Reader, pruning of stale moves, setting aside an unreadable
 * record, the receipt cap, and concurrent writers and readers.
 */
#include "core/undone.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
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

// A Rename from FROM to TO with the fixed reason "r" and High confidence.
PlannedAction rename(const char* from, const char* to) {
  return {PlannedAction::Rename{from, to, "r", Confidence::High}};
}

// Every action of ACTIONS, in order, as the ActionRefs that apply_actions and hold_back take.
apply::ActionRefs all(const std::vector<PlannedAction>& actions) {
  return apply::ActionRefs(actions.begin(), actions.end());
}

// Each action as "op path", the path its first.
std::vector<std::string> described(const apply::ActionRefs& refs) {
  std::vector<std::string> out;
  for (const PlannedAction& action : refs) {
    const fs::path path = std::visit(
        [](const auto& a) -> fs::path {
          // A path member wins, then from, then to. from counts only when it has native(), that
          // is, when it is a path, so "create-dir docs", "move d.md" and "rename c.txt" each name
          // the first path given.
          if constexpr (requires { a.path; })
            return a.path;
          else if constexpr (requires { a.from.native(); })
            return a.from;
          else
            return a.to;
        },
        action.value);
    // For example, the op text "move" and the path a.pdf give "move a.pdf", the form the expected
    // lists use.
    out.push_back(std::string(action.op()) + " " + path.string());
  }
  return out;
}

// The lstat of PATH as a Stamp, so a link is stamped as itself. mtime is seconds times 1e9 plus
// the nanosecond part, so 5 s and 7 ns give 5000000007. A failed lstat is reported, and the test
// goes on.
Stamp stamp_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Members are built in declaration order, so STATE exists and TOVIK_STATE_DIR points at it before
// any test body runs.
class Undone : public ::testing::Test {
 protected:
  // A pass of ACTIONS over the tree, undone, and the undo noted at AT.
  Receipt pass_and_undo(const std::vector<PlannedAction>& actions,
                        std::string at = "2026-03-01T10:00:00Z") {
    // The empty braces and "s", "t" are fixed arguments. note_undo takes both the receipt and the
    // report of its undo, so the three calls must run in this order.
    auto receipt = apply::apply_actions(tree.path(), all(actions), {}, "s", "t");
    EXPECT_TRUE(receipt) << receipt.error().to_string();
    const auto report = apply::undo(*receipt);
    EXPECT_TRUE(report) << report.error().to_string();
    const auto noted = note_undo(*receipt, *report, std::move(at));
    EXPECT_TRUE(noted) << noted.error().to_string();
    return *receipt;
  }

  // A fresh load from disk, as after a restart. A failed load is reported and an empty Record
  // returned, so the comparisons still run.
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
  // since is what the user does to the tree after the undo; held is the expected held actions,
  // described, in plan order.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> since;
    std::vector<std::string> held;
  };
  // d.md's group takes other.md with it: docs is filled whole or not at all.
  const std::vector<std::string> everything_undone = {
      "create-dir papers", "move a.pdf",      "create-dir refs", "move b.pdf",
      "rename c.txt",      "create-dir docs", "move d.md",       "move other.md"};
  // Any change to a.pdf releases its move, and with it the papers folder that only a.pdf would
  // fill; the rest stays held.
  const std::vector<std::string> all_but_a = {"create-dir refs", "move b.pdf",
                                              "rename c.txt",    "create-dir docs",
                                              "move d.md",       "move other.md"};
  // Only the nothing-changed case holds the moves of the a.pdf and b.pdf groups. In the d.md case
  // the whole docs group runs, other.md included, though other.md was never undone.
  const std::vector<Case> cases = {
      {"nothing changed", [](const TempDir&) {}, everything_undone},
      {"a.pdf edited", [](const TempDir& d) { d.write("a.pdf", "%PDF, longer now"); }, all_but_a},
      {"a.pdf touched",
       [](const TempDir& d) {
         // Same size and content, one hour later: the mtime alone makes the stamp differ.
         fs::last_write_time(d / "a.pdf", fs::last_write_time(d / "a.pdf") + std::chrono::hours(1));
       },
       all_but_a},
      {"a.pdf moved away", [](const TempDir& d) { fs::rename(d / "a.pdf", d / "away.pdf"); },
       all_but_a},
      {"a.pdf moved away and another file put in its place",
       [](const TempDir& d) {
         fs::rename(d / "a.pdf", d / "away.pdf");
         // The same name and bytes as before, but a new file with its own inode, so it is not the
         // file the undo put back.
         d.write("a.pdf", "%PDF a");
       },
       all_but_a},
      {"a.pdf and b.pdf edited",
       [](const TempDir& d) {
         d.write("a.pdf", "mine");
         d.write("b.pdf", "mine");
       },
       {"rename c.txt", "create-dir docs", "move d.md", "move other.md"}},
      {"d.md edited",
       [](const TempDir& d) { d.write("d.md", "edited"); },
       {"create-dir papers", "move a.pdf", "create-dir refs", "move b.pdf", "rename c.txt"}},
  };
  // a.pdf now goes to papers, not refs. It is still held while unchanged, so holding follows the
  // file that was put back and not the destination.
  const std::vector<PlannedAction> plan = {
      create_dir("papers"),        move("a.pdf", "papers/a.pdf"),    create_dir("refs"),
      move("b.pdf", "refs/b.pdf"), rename("c.txt", "C.txt"),         create_dir("docs"),
      move("d.md", "docs/d.md"),   move("other.md", "docs/other.md")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A TEST, not a TEST_F: each case gets its own state folder, environment and tree, so no
    // record carries over between cases.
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
    // Four, matching the four files the pass moved or renamed.
    ASSERT_EQ(report->put_back.size(), 4u);
    ASSERT_TRUE(note_undo(*receipt, *report, "2026-03-01T10:00:00Z"));
    // Written after the undo, so other.md is in no receipt.
    tree.write("other.md", "o");
    c.since(tree);

    const auto record = load();
    ASSERT_TRUE(record);
    const apply::ActionRefs chosen = all(plan);
    // The record is loaded after the user's changes, so the hold is judged against the files as
    // they are now.
    const Split split = hold_back(tree.path(), chosen, *record);
    EXPECT_EQ(described(split.held), c.held);
    // What is not held stays, in plan order.
    std::vector<std::string> now;
    // The expected now-list: every described plan action that is not expected to be held.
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
  // side/link names the tree through a symlink; side/b.pdf is a hard link, with the same device,
  // inode, size and mtime as the recorded b.pdf.
  fs::create_symlink(tree.path(), side / "link");
  fs::create_hard_link(tree / "b.pdf", side / "b.pdf");
  const std::vector<PlannedAction> plan = {move("b.pdf", "refs/b.pdf")};
  const Record record = loaded();

  EXPECT_EQ(hold_back(side / "link", all(plan), record).held.size(), 1u);
  // tree/. is the same folder under another spelling, so it holds too.
  EXPECT_EQ(hold_back(tree.path() / ".", all(plan), record).held.size(), 1u);
  // The hard link matches the stamp, but its root differs, so nothing is held.
  const Split elsewhere = hold_back(side.path(), all(plan), record);
  EXPECT_TRUE(elsewhere.held.empty());
  EXPECT_EQ(elsewhere.now.size(), 1u);
  // An empty record holds nothing back.
  EXPECT_EQ(hold_back(tree.path(), all(plan), Record{}).now.size(), 1u);
}

// What the record holds is read back as it was written, by a fresh load as
// after a restart, in its plain form on disk.
TEST_F(Undone, WhatWasUndoneSurvivesARestart) {
  // One byte and two bytes, so the two stamps differ at least in size.
  tree.write("a.md", "a");
  tree.write("b.md", "bb");
  const Receipt receipt =
      pass_and_undo({create_dir("x"), move("a.md", "x/a.md"), move("b.md", "x/b.md")});

  const Record record = loaded();
  EXPECT_EQ(record.receipts,
            (std::vector<UndoneReceipt>{{receipt.id, "2026-03-01T10:00:00Z", "put back 2 files"}}));
  // Stamps are taken after the undo put the files back, which is the state the record keeps.
  const Stamp a = stamp_at(tree / "a.md"), b = stamp_at(tree / "b.md");
  EXPECT_EQ(record.moves, (std::vector<PutBack>{{tree.path(), "a.md", "x/a.md", a},
                                                {tree.path(), "b.md", "x/b.md", b}}));
  ASSERT_NE(record.find(receipt.id), nullptr);
  EXPECT_EQ(record.find(receipt.id)->outcome, "put back 2 files");
  EXPECT_EQ(record.find("another"), nullptr);

  // Expected JSON for one move: two-space indent, fields in the order root, from, to, device,
  // inode, size, mtime_ns.
  const auto move_text = [&](const char* from, const char* to, const Stamp& s) {
    return "    {\n      \"root\": \"" + tree.path().string() + "\",\n      \"from\": \"" + from +
           "\",\n      \"to\": \"" + to + "\",\n      \"device\": " + std::to_string(s.device) +
           ",\n      \"inode\": " + std::to_string(s.inode) +
           ",\n      \"size\": " + std::to_string(s.size) +
           ",\n      \"mtime_ns\": " + std::to_string(s.mtime_ns) + "\n    }";
  };
  // The whole file, compared byte for byte, with no newline after the closing brace.
  EXPECT_EQ(state.read("undone.json"),
            "{\n  \"receipts\": [\n    {\n      \"receipt_id\": \"" + receipt.id +
                "\",\n      \"at\": \"2026-03-01T10:00:00Z\",\n      \"outcome\": \"put back 2 "
                "files\"\n    }\n  ],\n  \"moves\": [\n" +
                move_text("a.md", "x/a.md", a) + ",\n" + move_text("b.md", "x/b.md", b) +
                "\n  ]\n}");
}

TEST_F(Undone, AReaderReadsAgainOnlyWhenTheFileChanged) {
  Reader reader;
  // No undone.json yet, so the reader gives an empty Record.
  EXPECT_EQ(reader.current(), Record{});
  tree.write("a.md", "a");
  const Receipt first = pass_and_undo({move("a.md", "x/a.md")});
  // After note_undo rewrote the file, the same reader gives what a fresh load gives.
  EXPECT_EQ(reader.current(), loaded());
  EXPECT_NE(reader.current().find(first.id), nullptr);

  // Unreadable: nothing is held back, and nothing fails.
  state.write("undone.json", "{not json");
  EXPECT_EQ(reader.current(), Record{});
  tree.write("b.md", "b");
  // With the file removed, the second note_undo starts a new record, so the first receipt is gone
  // from it.
  fs::remove(state / "undone.json");
  const Receipt second = pass_and_undo({move("b.md", "x/b.md")});
  EXPECT_EQ(reader.current(), loaded());
  EXPECT_NE(reader.current().find(second.id), nullptr);
  EXPECT_EQ(reader.current().find(first.id), nullptr);
}

// Each undo keeps only what still holds: a file changed since is
// forgotten, and a file undone again is remembered once, as last undone.
TEST_F(Undone, NoteUndoForgetsWhatNoLongerHolds) {
  // Each file holds its own name as content.
  for (const char* name : {"a.md", "b.md", "c.md"}) tree.write(name, name);
  pass_and_undo({move("a.md", "x/a.md"), move("b.md", "x/b.md")});
  // Edited after the first undo: the next note_undo drops a.md's move.
  tree.write("a.md", "edited since");
  pass_and_undo({move("c.md", "y/c.md")});
  const auto moves_of = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : loaded().moves) out.emplace_back(m.from.string(), m.to.string());
    return out;
  };
  using Moves = std::vector<std::pair<std::string, std::string>>;
  // b.md kept, c.md added after it.
  EXPECT_EQ(moves_of(), (Moves{{"b.md", "x/b.md"}, {"c.md", "y/c.md"}}));

  // b.md undone again with another destination: its old entry goes, and the new one comes last,
  // after c.md.
  pass_and_undo({move("b.md", "z/b.md")});
  EXPECT_EQ(moves_of(), (Moves{{"c.md", "y/c.md"}, {"b.md", "z/b.md"}}));
  // c.md is gone, so even an empty undo's note drops its move.
  fs::remove(tree / "c.md");
  pass_and_undo({});
  EXPECT_EQ(moves_of(), (Moves{{"b.md", "z/b.md"}}));
  // Four note_undo calls, four receipts: every one is kept, empty ones included.
  EXPECT_EQ(loaded().receipts.size(), 4u);
}

// A record that cannot be read is set aside whole, never written over, and
// a new one begun: the next undo is remembered again, and a tending's hold
// sets it aside just the same.
TEST_F(Undone, AnUnreadableRecordIsSetAsideAndANewOneBegun) {
  // Six kinds of damage; the "<dir>" text makes undone.json a folder holding one file.
  const struct {
    const char* name;
    std::string text;  // "<dir>": a folder
  } cases[] = {
      {"cut short", R"({"receipts": [{"receipt_id": "r", "at")"},
      {"not JSON", "{not json"},
      {"not a list", R"({"receipts": [], "moves": 5})"},
      {"a negative size",
       R"({"moves": [{"root": "/r", "from": "a", "to": "b", "device": 1, "inode": 2, "size": -3,)"
       R"( "mtime_ns": 4}]})"},
      {"not UTF-8", "{\"receipts\": [\xFF]}"},
      {"a folder", "<dir>"},
  };
  tree.write("a.md", "a");
  const auto receipt =
      apply::apply_actions(tree.path(), all({move("a.md", "x/a.md")}), {}, "s", "t");
  ASSERT_TRUE(receipt);
  const auto report = apply::undo(*receipt);
  ASSERT_TRUE(report);
  // Clears earlier set-aside copies and the record itself, so each case starts from exactly one
  // damaged record.
  const auto damage = [&](const std::string& text) {
    for (const auto& entry : fs::directory_iterator(state.path()))
      if (entry.path().filename().string().starts_with("undone.json.unreadable-"))
        fs::remove_all(entry.path());
    fs::remove_all(state / "undone.json");
    if (text == "<dir>") {
      state.mkdir("undone.json");
      state.write("undone.json/inside", "kept");
    } else {
      state.write("undone.json", text);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    damage(c.text);
    const auto before =
        c.text == "<dir>" ? testing::snapshot(state / "undone.json") : decltype(testing::snapshot(state.path())){};
    const auto noted = note_undo(*receipt, *report, "t");
    ASSERT_TRUE(noted) << noted.error().to_string();
    // set_aside gives where the damaged record went: beside it, under an undone.json.unreadable-
    // name.
    ASSERT_TRUE(noted->set_aside);
    EXPECT_EQ(noted->set_aside->parent_path(), state.path());
    EXPECT_TRUE(noted->set_aside->filename().string().starts_with("undone.json.unreadable-"));
    if (c.text == "<dir>")
      EXPECT_EQ(testing::snapshot(*noted->set_aside), before);
    else
      EXPECT_EQ(state.read(noted->set_aside->filename()), c.text);
    // The new record holds only this undo: one receipt, one move.
    EXPECT_EQ(loaded().receipts.size(), 1u);
    EXPECT_EQ(loaded().moves.size(), 1u);

    // The same damage again, this time met through Reader::hold rather than note_undo.
    damage(c.text);
    Reader reader;
    auto held = reader.hold();
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_TRUE(held->set_aside());
    EXPECT_EQ(held->record(), Record{});
    // The hold set the damaged file aside and wrote no new record.
    EXPECT_FALSE(fs::exists(state / "undone.json"));
  }
}

TEST_F(Undone, KeepsTheNewestReceipts) {
  std::string text = "{\"receipts\": [";
  // Seeds exactly RECEIPTS_KEPT receipts, r0 upwards, so the record starts full.
  for (std::size_t i = 0; i < RECEIPTS_KEPT; ++i)
    text += std::string(i ? "," : "") + R"({"receipt_id": "r)" + std::to_string(i) +
            R"(", "at": "t", "outcome": "o"})";
  state.write("undone.json", text + "]}");
  const auto note = [](const char* id) {
    // A receipt with no actions under a fixed root; its id is set by hand to control order.
    Receipt receipt = Receipt::create("/nowhere", "s", "t");
    receipt.id = id;
    // An empty report, whose outcome reads "everything was back already".
    return note_undo(receipt, {}, "now");
  };

  ASSERT_TRUE(note("newest"));
  auto receipts = loaded().receipts;
  ASSERT_EQ(receipts.size(), RECEIPTS_KEPT);
  // Adding one to a full list drops the oldest, r0.
  EXPECT_EQ(receipts.front().receipt_id, "r1");
  EXPECT_EQ(receipts.back(), (UndoneReceipt{"newest", "now", "everything was back already"}));

  // Undone again, a receipt is the newest once, not twice.
  ASSERT_TRUE(note("r5"));
  receipts = loaded().receipts;
  ASSERT_EQ(receipts.size(), RECEIPTS_KEPT);
  // Nothing is dropped this time, since r5 only moved to the end; r1 is still first.
  EXPECT_EQ(receipts.front().receipt_id, "r1");
  EXPECT_EQ(receipts.back().receipt_id, "r5");
  EXPECT_EQ(std::count_if(receipts.begin(), receipts.end(),
                          [](const UndoneReceipt& r) { return r.receipt_id == "r5"; }),
            1);
}

// The undo of a second time puts nothing back: the words of the one that
// did the work stay, with what it left.
TEST_F(Undone, ASecondUndoKeepsTheFirstOnesWords) {
  for (const char* name : {"a.md", "b.md"}) tree.write(name, name);
  const auto receipt = apply::apply_actions(
      tree.path(), all({move("a.md", "x/a.md"), move("b.md", "x/b.md")}), {}, "s", "t");
  ASSERT_TRUE(receipt);
  // The user moves b.md away before the undo, so the undo puts back only a.md.
  fs::rename(tree / "x/b.md", tree / "b-mine.md");
  const auto first = undo_and_remember(*receipt, "t1");
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string words = "put back one file; left x/b.md (you moved it since)";
  EXPECT_EQ(first->noted.outcome, words);
  // The second undo puts nothing back; its report speaks only of what it left.
  const auto second = undo_and_remember(*receipt, "t2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->report.outcome(), "left x/b.md (you moved it since)");
  // The noted outcome keeps the first undo's words, not the second's.
  EXPECT_EQ(second->noted.outcome, words);
  EXPECT_EQ(loaded().find(receipt->id)->outcome, words);
}

// While an undo runs, every file it has put back is already remembered, so
// a tending that reads the record at any moment (another program, or the
// next start after a crash) holds it back.
TEST_F(Undone, AnUndoRemembersEachFileBeforeItGoesBack) {
  // Many files, so the undo runs long enough for the loop to look at it many times.
  constexpr int kFiles = 1500;
  std::vector<PlannedAction> actions = {create_dir("gathered")};
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back("f" + std::to_string(i) + ".md");
  for (const auto& name : names) {
    tree.write(name, name);
    actions.push_back(
        {PlannedAction::Move{name, "gathered/" + name, "r", engine::Confidence::High}});
  }
  const auto receipt = apply::apply_actions(tree.path(), all(actions), {}, "s", "t");
  ASSERT_TRUE(receipt);

  std::atomic<bool> done{false};
  std::thread undo([&] {
    EXPECT_TRUE(undo_and_remember(*receipt, "t"));
    done = true;
  });
  std::size_t unheld = 0, looks = 0;
  // Looks without the lock, as a crash would leave the record.
  for (bool last = false; !last; ++looks) {
    last = done.load();
    std::vector<PlannedAction> plan;
    // Only files already back at the top level are planned, each to a fresh destination.
    for (const auto& name : names)
      if (fs::exists(tree / name))
        plan.push_back({PlannedAction::Move{name, "elsewhere/" + name, "r",
                                            engine::Confidence::High}});
    // A fresh Reader each time, without taking the record's lock, as another process would read
    // it.
    Record record = Reader().current();
    // Any file back on disk but missing from the record would count here.
    unheld += hold_back(tree.path(), all(plan), record).now.size();
  }
  undo.join();
  EXPECT_EQ(unheld, 0u) << "over " << looks << " looks";
  // In the end, every one of the 1500 files has its move recorded.
  EXPECT_EQ(loaded().moves.size(), names.size());
}

// Two writers at once (the app and tovik-mcp) lose none of each other's
// entries.
TEST_F(Undone, WritersAtOnceLoseNothing) {
  constexpr int kEach = 10;
  // Each writer notes kEach receipts whose ids carry its own prefix, so the two threads never
  // share an id.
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
  // Twenty receipts in all: neither writer overwrote the other's entries.
  EXPECT_EQ(record.receipts.size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_NE(record.find("app-" + std::to_string(i)), nullptr);
    EXPECT_NE(record.find("mcp-" + std::to_string(i)), nullptr);
  }
}

}  // namespace
}  // namespace tovik_core::undone
