/*
 * Checks the views that turn the app's records into page JSON, and the get_overview, get_changes
 * and daemon_status commands. Table tests compare compact JSON text, so key order and every null
 * are pinned down. Fixture tests build state in an AppFixture: they adopt a tree with the
 * adopt_tree command, save receipts through storage, then call commands by name, either with run
 * (a value to inspect) or with answer (the encoded text, or the error message). BusyViews poisons
 * single guarded parts of the shared state to show which failures a command works around, which it
 * reports, and in which order it takes the locks.
 */
#include "app/views.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "app/test_fixture.hpp"
#include "core/storage.hpp"
#include "core/undone.hpp"

namespace tovik_app_lib {
namespace {

namespace fs = std::filesystem;
namespace engine = tovik_core::engine;
using engine::Confidence;
using engine::PlannedAction;
using testing::AppFixture;

// One table row: a planned action and the exact compact JSON its view must give.
struct ActionCase {
  PlannedAction action;
  const char* view;
};

class ActionViews : public ::testing::TestWithParam<ActionCase> {};

// A move's summary names only the source's last component, then the destination's folder with a
// trailing slash. It says "the root" when the destination has no folder, as with "plan.md" or an
// empty destination.
TEST_P(ActionViews, SummariseEachKindInOneLine) {
  EXPECT_EQ(to_compact_json(action_view(GetParam().action)), GetParam().view);
}

// The create-dir row sets no confidence and still shows "high". Renames show both file names
// without their folders, and a merge counts its three sources. In the last row, bytes that are not
// UTF-8 in either path are replaced rather than rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, ActionViews,
    ::testing::Values(
        ActionCase{{PlannedAction::CreateDir{"meetings", "notes gather"}},
                   R"({"op":"create-dir","summary":"new folder meetings","reason":"notes gather","confidence":"high"})"},
        ActionCase{{PlannedAction::Move{"sub/plan.md", "plan.md", "r", Confidence::Low}},
                   R"({"op":"move","summary":"plan.md into the root","reason":"r","confidence":"low"})"},
        ActionCase{{PlannedAction::Move{"x.md", "meetings/x.md", "r", Confidence::High}},
                   R"({"op":"move","summary":"x.md into meetings/","reason":"r","confidence":"high"})"},
        ActionCase{{PlannedAction::Move{"x.md", "a/b/c/x.md", "r", Confidence::Medium}},
                   R"({"op":"move","summary":"x.md into a/b/c/","reason":"r","confidence":"medium"})"},
        ActionCase{{PlannedAction::Move{"x.md", "", "r", Confidence::Medium}},
                   R"({"op":"move","summary":"x.md into the root","reason":"r","confidence":"medium"})"},
        ActionCase{{PlannedAction::Rename{"a/old name.md", "a/new.md", "r", Confidence::High}},
                   R"({"op":"rename","summary":"old name.md to new.md","reason":"r","confidence":"high"})"},
        ActionCase{{PlannedAction::Merge{{"a.md", "b.md", "c.md"}, "notes/all", "r", Confidence::Low}},
                   R"({"op":"merge","summary":"gather 3 files into notes/all","reason":"r","confidence":"low"})"},
        ActionCase{{PlannedAction::UpdateDoc{"AGENTS.md", "r", Confidence::High}},
                   R"({"op":"update-doc","summary":"update AGENTS.md","reason":"r","confidence":"high"})"},
        ActionCase{{PlannedAction::Move{"bad\xff.md", "in\xfe/x.md", "r", Confidence::High}},
                   "{\"op\":\"move\",\"summary\":\"bad\xEF\xBF\xBD.md into in\xEF\xBF\xBD/\","
                   "\"reason\":\"r\",\"confidence\":\"high\"}"}));

// A trailing slash is skipped, so the last name shows. "/", "a/..", "." and "" have no ordinary
// last name and come out whole. The URL-like entry yields its last non-empty segment.
TEST(DisplayPath, IsTheLastOrdinaryNameElseTheWholePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/me/Notes/", "Notes"}, {"/", "/"}, {"a/..", "a/.."}, {"", ""},
      {".", "."},                    {"notes", "notes"},        {"https://example.com/", "example.com"},
  };
  // Streaming the path names the failing case in the message.
  for (const auto& [path, name] : cases) EXPECT_EQ(display_path(path), name) << path;
}

// Two Moved actions give moved 2; the one CreatedDir and the one WroteDoc give 1 each. An unset
// tree_id is written as null, not left out; once it is set, it shows as the string.
TEST(ReceiptView, CountsEachActionByItsTagAndShowsANullTree) {
  tovik_core::Receipt receipt = tovik_core::Receipt::create("/r", "tidied", "2026-01-02T03:04:05Z");
  receipt.id = "r1";
  using A = tovik_core::AppliedAction;
  receipt.actions = {{A::CreatedDir{"m"}}, {A::Moved{"a", "m/a"}}, {A::Moved{"b", "m/b"}},
                     {A::WroteDoc{"AGENTS.md", std::nullopt}}};
  EXPECT_EQ(to_compact_json(receipt_view(receipt)),
            R"({"id":"r1","tree_id":null,"summary":"tidied","moved":2,"dirs_created":1,)"
            R"("docs_written":1,"at":"2026-01-02T03:04:05Z"})");
  receipt.tree_id = "t1";
  EXPECT_EQ(receipt_view(receipt)["tree_id"], "t1");
}

// settle_secs is 600 although the test never sets it, so that value comes from Tree::create. All
// three relative locks count, the empty one included. locked_paths come out sorted (empty, then
// "b…", then "src"), not in the order given. Bad bytes in the root and in lock paths are replaced,
// and an unset meeting source is null.
TEST(TreeView, ShowsEveryFieldInOrder) {
  tovik_core::Tree tree = tovik_core::Tree::create("Work", "/home/me/wo\xffrk");
  tree.id = "t1";
  tree.mode = tovik_core::Mode::AskFirst;
  tree.lock_policy = tovik_core::LockPolicy::AutoConfigure;
  tree.locks.relative = {"src", "", "b\xff"};
  tree.preferences = {"keep"};
  tovik_core::LinkedResource link{"l1", "site", {tovik_core::ResourceIdentity::Url{"https://x.org"}}};
  tree.linked = {link};
  EXPECT_EQ(to_compact_json(overview_trees(tree)),
            "{\"id\":\"t1\",\"name\":\"Work\",\"root\":\"/home/me/wo\xEF\xBF\xBDrk\",\"mode\":\"ask-first\","
            "\"lock_policy\":\"auto-configure\",\"settle_secs\":600,\"locked_count\":3,"
            "\"locked_paths\":[\"\",\"b\xEF\xBF\xBD\",\"src\"],\"preferences\":[\"keep\"],"
            "\"linked\":[{\"id\":\"l1\",\"label\":\"site\",\"kind\":\"url\",\"location\":\"https://x.org\"}],"
            "\"meeting_source\":null}");
}

// Each kind fills its own field and nulls the other. An Obsidian subdir is appended to the
// location in parentheses exactly as given, spaces included; without one, the location is the
// vault alone and subdir is null.
TEST(MeetingSourceView, FillsItsOwnKindAndNullsTheOther) {
  namespace m = tovik_core::meetings;
  const std::pair<m::MeetingSourceConfig, const char*> cases[] = {
      {{true, {m::MeetingSourceKind::Folder{"/notes"}}},
       R"({"enabled":true,"kind":"folder","kind_label":"folder","location":"/notes","dir":"/notes","vault":null,"subdir":null})"},
      {{false, {m::MeetingSourceKind::Obsidian{"/vault", std::nullopt}}},
       R"({"enabled":false,"kind":"obsidian","kind_label":"obsidian vault","location":"/vault","dir":null,"vault":"/vault","subdir":null})"},
      {{true, {m::MeetingSourceKind::Obsidian{"/vault", " Meetings "}}},
       R"x({"enabled":true,"kind":"obsidian","kind_label":"obsidian vault","location":"/vault ( Meetings )","dir":null,"vault":"/vault","subdir":" Meetings "})x"},
  };
  for (const auto& [source, view] : cases) EXPECT_EQ(to_compact_json(meeting_source_view(source)), view);
}

// The top-level tending comes from the argument (true), not from status.tending (false). A row
// with no remaining seconds shows null, and only the second row sets its last field, missing, to
// true.
TEST(StatusView, ShowsSettlingRowsWithTheirSecondsAndOthersWithNull) {
  DaemonStatus status;
  status.trees = {{"t1", "One", tovik_core::Mode::FreeRein, true, 12, 2},
                  {"t2", "Two", tovik_core::Mode::AutoTidy, false, std::nullopt, 0, true}};
  status.activity = {{"09:08:07", "One", "settle", "worth tending"}};
  status.conflicts = {{"t1", "One", 3}};
  status.tending = false;
  EXPECT_EQ(to_compact_json(status_view(status, true)),
            R"({"tending":true,"trees":[)"
            R"({"id":"t1","name":"One","mode":"free-rein","settling":true,"remaining_secs":12,)"
            R"("locked_count":2,"missing":false},)"
            R"({"id":"t2","name":"Two","mode":"auto-tidy","settling":false,"remaining_secs":null,)"
            R"("locked_count":0,"missing":true}],)"
            R"("activity":[{"at":"09:08:07","tree":"One","kind":"settle","text":"worth tending"}],)"
            R"("conflicts":[{"tree_id":"t1","tree_name":"One","count":3}]})");
}

// is_empty needs both no actions and no documents: one document path with no actions already makes
// it false. An empty tree_id passes through as "".
TEST(PreviewView, IsEmptyOnlyWithoutActionsAndDocuments) {
  engine::Plan plan{"/r", {}, "nothing to do"};
  EXPECT_EQ(to_compact_json(preview_view("", plan, {})),
            R"({"tree_id":"","summary":"nothing to do","actions":[],"doc_writes":[],"is_empty":true})");
  EXPECT_EQ(preview_view("t1", plan, {"AGENTS.md"})["is_empty"], false);
}

// The pattern allows a fraction of up to nine digits whose last digit is not zero, so trailing
// zeros are trimmed and a whole second has no fraction at all; the Z marks UTC.
TEST(NowRfc3339, IsUtcWithAFractionOnlyWhenThereIsOne) {
  EXPECT_TRUE(std::regex_match(now_rfc3339(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << now_rfc3339();
}

// With nothing adopted, the settings show their defaults, the recent list is empty and older is
// false. The empty log shows that a read records nothing.
TEST(Overview, WithNothingShowsEmptyListsTheSettingsAndTheSwitch) {
  AppFixture app;
  EXPECT_EQ(
      app.answer("get_overview"),
      R"({"trees":[],"settings":{"default_mode":"auto-tidy","default_lock_policy":"all-unlocked",)"
      R"("default_settle_secs":600,"notify":true},"proposals":[],"conflicts":[],"tending":true,)"
      R"("recent":[],"older":false,"nothing_deleted":true})");
  EXPECT_EQ(app.take_log(), std::vector<Json>{});
}

// The recent changes are the receipts on disk, each with how far its undo
// went: this run's word first, then what was remembered of earlier runs.
TEST(Overview, RecentChangesSayHowFarEachUndoWent) {
  AppFixture app;
  app.dir().mkdir("work");
  ASSERT_TRUE(app.run("adopt_tree", R"({"path":")" + (app.dir() / "work").string() +
                                        R"(","name":"Work","policy":"all-unlocked"})"));
  // The tree id is generated on adoption, so the expected strings splice it in.
  const std::string tree_id = app.store().trees.at(0).id;
  // Each saved receipt holds one move into refs, which the view words as "moved one file into
  // refs".
  const auto save = [&](const char* id, const char* at, std::optional<std::string> tree) {
    auto receipt = tovik_core::Receipt::create(app.dir() / "work", "s", at);
    receipt.id = id;
    receipt.tree_id = std::move(tree);
    receipt.actions.push_back({tovik_core::AppliedAction::Moved{"a.pdf", "refs/a.pdf"}});
    ASSERT_TRUE(tovik_core::storage::save_receipt(receipt));
  };
  // The timestamps fall one second per receipt, so newest first is r-plain, r-undoing, r-failed,
  // r-remembered.
  save("r-plain", "2026-01-01T00:00:04Z", tree_id);
  save("r-undoing", "2026-01-01T00:00:03Z", tree_id);
  // With no tree id, tree_name falls back to the display name of the receipt's root, "work".
  save("r-failed", "2026-01-01T00:00:02Z", std::nullopt);
  save("r-remembered", "2026-01-01T00:00:01Z", tree_id);
  // r-undoing is marked as in progress in this run, so it shows "undoing".
  app.state.undoing->insert("r-undoing");
  (*app.state.status->lock())->undos = {{"r-failed", false, "could not undo r-failed: why"}};
  auto remembered = tovik_core::storage::load_receipt("r-remembered").value();
  tovik_core::apply::UndoReport report;
  report.put_back.push_back({"a.pdf", "refs/a.pdf"});
  // note_undo records a finished undo on disk, so r-remembered is read as undone by an earlier
  // run.
  ASSERT_TRUE(tovik_core::undone::note_undo(remembered, report, "2026-01-01T00:01:00Z"));

  // The panel lists three; the fourth shows once the newest is gone.
  EXPECT_EQ(
      to_compact_json(app.run("get_overview").value()["recent"]),
      R"([{"id":"r-plain","tree_id":")" + tree_id +
          R"(","tree_name":"Work","at":"2026-01-01T00:00:04Z","text":"moved one file into refs",)"
          R"("undo":"","outcome":""},)"
          R"({"id":"r-undoing","tree_id":")" +
          tree_id +
          R"(","tree_name":"Work","at":"2026-01-01T00:00:03Z","text":"moved one file into refs",)"
          R"("undo":"undoing","outcome":""},)"
          R"({"id":"r-failed","tree_id":null,"tree_name":"work","at":"2026-01-01T00:00:02Z",)"
          R"("text":"moved one file into refs","undo":"failed","outcome":"could not undo r-failed: why"}])");
  // Removing the newest receipt file brings r-remembered into the three. Its one put_back entry is
  // worded "put back one file".
  std::filesystem::remove(tovik_core::storage::receipts_dir() / "r-plain.json");
  const Json recent = app.run("get_overview").value()["recent"];
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[2]["undo"], "undone");
  EXPECT_EQ(recent[2]["outcome"], "put back one file");
}

TEST(ChangeViews, OlderChangesComeAPageAtATimeNewestFirstDownToTheOldest) {
  AppFixture app;
  const std::string undoing = "r-06";
  // Twenty-five receipts, r-00 to r-24, each stamped at the minute equal to its number, so newest
  // first runs from r-24 down to r-00.
  for (int i = 0; i < 25; ++i) {
    auto receipt = tovik_core::Receipt::create(app.dir() / "work", "s", "2026-01-01T00:00:00Z");
    // Zero-padding keeps the ids two digits wide, which the range helper rebuilds the same way.
    receipt.id = "r-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    receipt.at = "2026-01-01T00:" + receipt.id.substr(2) + ":00Z";
    receipt.actions.push_back({tovik_core::AppliedAction::CreatedDir{"x"}});
    ASSERT_TRUE(tovik_core::storage::save_receipt(receipt));
  }
  // r-06 is marked undoing so that an older page can be checked for it later.
  app.state.undoing->insert(undoing);
  const auto ids = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["id"]);
    return out;
  };
  const auto range = [](int newest, int oldest) {
    std::vector<std::string> out;
    for (int i = newest; i >= oldest; --i)
      out.push_back("r-" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    return out;
  };

  const Json overview = app.run("get_overview").value();
  // The panel takes the newest three. The other 22 remain, so older is true.
  EXPECT_EQ(ids(overview["recent"]), range(24, 22));
  EXPECT_EQ(overview["older"], true);
  // [args, the page's ids, more]
  const struct {
    const char* args;
    std::vector<std::string> ids;
    bool more;
  } cases[] = {
      {R"({"offset":3,"limit":20})", range(21, 2), true},
      {R"({"offset":23,"limit":20})", range(1, 0), false},
      {R"({"offset":3})", range(21, 2), true},
      {R"({"offset":24,"limit":1})", range(0, 0), false},
      {R"({"offset":25,"limit":20})", {}, false},
      {R"({"offset":99999999999})", {}, false},
      {R"({"limit":5000})", range(24, 0), false},
      {"{}", range(24, 5), true},
  };
  for (const auto& c : cases) {
    const Json page = app.run("get_changes", c.args).value();
    EXPECT_EQ(ids(page["changes"]), c.ids) << c.args;
    EXPECT_EQ(page["more"], c.more) << c.args;
  }
  // An older line is worded as a recent one, its undo state included.
  const Json page = app.run("get_changes", R"({"offset":18,"limit":1})").value();
  EXPECT_EQ(to_compact_json(page["changes"]),
            R"([{"id":"r-06","tree_id":null,"tree_name":"work","at":"2026-01-01T00:06:00Z",)"
            R"("text":"made one folder","undo":"undoing","outcome":""}])");
  // A negative limit is rejected at argument parsing; only the first 46 characters of the message
  // are compared.
  EXPECT_EQ(app.answer("get_changes", R"({"limit":-1})").substr(0, 46),
            "invalid args `limit` for command `get_changes`");

  // No receipts: nothing older.
  fs::remove_all(tovik_core::storage::receipts_dir());
  EXPECT_EQ(app.run("get_overview").value()["older"], false);
  EXPECT_EQ(app.answer("get_changes", R"({"offset":3})"), R"({"changes":[],"more":false})");
}

// A program with one tree, one proposal and one conflict count.
class BusyViews : public ::testing::Test {
 protected:
  // take_log clears what the adoption logged, so each test sees only its own entries. The proposal
  // and conflict rows carry the literal id "t1", not the adopted tree's id.
  void SetUp() override {
    app.dir().mkdir("work");
    ASSERT_TRUE(app.run("adopt_tree", R"({"path":")" + (app.dir() / "work").string() +
                                          R"(","name":"Work","policy":"all-unlocked"})"));
    app.take_log();
    Proposal proposal{"p-1-0", "t1", "Work", app.dir() / "work",
                      {{PlannedAction::CreateDir{"m", "r"}}}, "1 move", "2026-01-01T00:00:00.5Z"};
    **app.state.proposals->lock() = {proposal};
    (*app.state.status->lock())->conflicts = {{"t1", "Work", 2}};
    app.state.tending->store(false);
  }

  template <typename T>
  static void poison(Guarded<T>& guarded) {
    EXPECT_THROW(
        {
          auto guard = guarded.lock();
          throw std::runtime_error("a holder failed");
        },
        std::runtime_error);
  }

  AppFixture app;
};

// The proposal's created_at keeps its fraction as given, and tending reflects the atomic switch,
// which SetUp turned off.
TEST_F(BusyViews, TheOverviewCarriesProposalsConflictsAndTheSwitch) {
  auto overview = app.run("get_overview");
  ASSERT_TRUE(overview.has_value());
  EXPECT_EQ(to_compact_json((*overview)["proposals"]),
            R"([{"id":"p-1-0","tree_id":"t1","tree_name":"Work","summary":"1 move","actions":)"
            R"([{"op":"create-dir","summary":"new folder m","reason":"r","confidence":"high"}],)"
            R"("created_at":"2026-01-01T00:00:00.5Z"}])");
  EXPECT_EQ(to_compact_json((*overview)["conflicts"]), R"([{"tree_id":"t1","tree_name":"Work","count":2}])");
  EXPECT_EQ((*overview)["tending"], false);
  EXPECT_EQ((*overview)["trees"][0]["name"], "Work");
}

// A poisoned status costs get_overview only its conflicts; daemon_status, which needs the status,
// fails with the busy message.
TEST_F(BusyViews, APoisonedStatusLeavesTheOverviewWithoutConflictsAndFailsTheStatus) {
  poison(*app.state.status);
  auto overview = app.run("get_overview");
  ASSERT_TRUE(overview.has_value());
  EXPECT_EQ((*overview)["conflicts"], Json::array());
  EXPECT_EQ((*overview)["proposals"].size(), 1u);
  EXPECT_EQ(app.answer("daemon_status"), "tovik's status is busy");
}

// set_tree_settle succeeding afterwards shows that the store lock taken before the proposals was
// released on the failure path. The status answer has no tree rows, since none were published in
// this fixture.
TEST_F(BusyViews, APoisonedProposalListFailsTheOverviewAndFreesTheStore) {
  poison(*app.state.proposals);
  EXPECT_EQ(app.answer("get_overview"), "tovik's proposals are busy");
  // The store was let go again: a change still goes through.
  EXPECT_EQ(app.answer("set_tree_settle", R"({"id":")" + app.store().trees[0].id + R"(","secs":5})"),
            "null");
  EXPECT_EQ(app.answer("daemon_status"),
            R"({"tending":false,"trees":[],"activity":[],"conflicts":[{"tree_id":"t1","tree_name":"Work","count":2}]})");
}

// With both poisoned, the store's message wins, so the store is locked before the proposals.
TEST_F(BusyViews, APoisonedStoreFailsTheOverviewFirst) {
  poison(*app.state.store);
  poison(*app.state.proposals);
  EXPECT_EQ(app.answer("get_overview"), "tovik's state is busy");
}

// The published status says true, but the answer reads the switch itself, which is false.
TEST_F(BusyViews, TheStatusShowsTheSwitchAsItIsNowNotAsLastPublished) {
  (*app.state.status->lock())->tending = true;
  EXPECT_EQ(app.run("daemon_status").value()["tending"], false);
}

// A row whose id matches a stored tree takes its mode and lock count from the store, after
// set_tree_mode and lock_path, while keeping its settling state and seconds. The "gone" row
// matches no tree, so it keeps what was published.
TEST_F(BusyViews, TheStatusShowsATreesModeAndLocksAsTheyAreNow) {
  const std::string id = app.store().trees[0].id;
  (*app.state.status->lock())->trees = {
      TendingView{id, "Work", tovik_core::Mode::AutoTidy, true, 3, 0},
      TendingView{"gone", "Old", tovik_core::Mode::AskFirst, false, std::nullopt, 4}};
  const std::string tree = R"({"id":")" + id + "\"";
  ASSERT_EQ(app.answer("set_tree_mode", tree + R"(,"mode":"free-rein"})"), "null");
  ASSERT_EQ(app.answer("lock_path", tree + R"(,"subpath":"docs"})"), "null");
  EXPECT_EQ(to_compact_json(app.run("daemon_status").value()["trees"]),
            R"([{"id":")" + id + R"(","name":"Work","mode":"free-rein","settling":true,)"
            R"("remaining_secs":3,"locked_count":1,"missing":false},{"id":"gone","name":"Old",)"
            R"("mode":"ask-first","settling":false,"remaining_secs":null,"locked_count":4,)"
            R"("missing":false}])");
  // With the store busy, the rows stay as the daemon published them.
  poison(*app.state.store);
  // With the store poisoned, daemon_status still answers, falling back to the published mode.
  EXPECT_EQ(app.run("daemon_status").value()["trees"][0]["mode"], "auto-tidy");
}

}  // namespace
}  // namespace tovik_app_lib
