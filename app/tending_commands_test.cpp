#include "app/tending_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

#include "app/command_fixture.hpp"
#include "app/startup.hpp"
#include "core/apply.hpp"
#include "core/storage.hpp"
#include "core/undone.hpp"

namespace tovik_app_lib {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using tovik_core::testing::ScopedEnv;

// Three loose PDFs (a sure gathering into a new folder) and a folder with one
// file (a lift of medium confidence). Planning never reaches a gateway.
class Tending : public ::testing::Test {
 protected:
  Tending() {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) f.dir().write(std::string("p/") + name, "%PDF");
    f.dir().write("p/solo/only.txt", "just me");
  }
  std::string folder_args(std::string_view mode = "") const {
    Json args{{"path", (f.dir() / "p").string()}};
    if (!mode.empty()) args["mode"] = mode;
    return args.dump();
  }

  CommandFixture f;
  ScopedEnv gateway{"TOVIK_GATEWAY", ""};
};

TEST_F(Tending, MessageCommandsOnlyQueueForTheDaemonEvenWhileTheStoreIsBusy) {
  f.poison_store();
  EXPECT_EQ(f.answer("tend_now", R"({"id":"no-such-tree"})"), "null");
  EXPECT_EQ(f.answer("dismiss_proposal", R"({"proposalId":"p-1"})"), "null");
  EXPECT_EQ(f.answer("apply_proposal", R"({"proposalId":"p-2"})"), "null");
  EXPECT_EQ(f.answer("snooze_proposal", R"({"proposalId":"p-3","minutes":5000})"), "null");
  EXPECT_EQ(f.answer("snooze_proposal", R"({"proposalId":"p-3","minutes":-1})"),
            "invalid args `minutes` for command `snooze_proposal`: invalid value: integer `-1`, "
            "expected u64");
  EXPECT_EQ(f.sent(), (std::vector<Json>{
                         {{"daemon", "TendNow"}, {"id", "no-such-tree"}},
                         {{"daemon", "DismissProposal"}, {"id", "p-1"}},
                         {{"daemon", "ApplyProposal"}, {"id", "p-2"}},
                         {{"daemon", "SnoozeProposal"}, {"id", "p-3"}, {"minutes", 5000}},
                     }));
  EXPECT_TRUE(f.events().empty());
}

TEST_F(Tending, TendPreviewShowsThePlanAndTheDocumentsWithoutChangingAnything) {
  auto& tree = f.add_tree("Papers", "p");
  const std::string args = R"({"id":")" + tree.id + "\"}";
  const auto view = f.run("tend_preview", args).value();
  EXPECT_EQ(view["tree_id"], tree.id);
  EXPECT_EQ(view["actions"].size(), 5u);
  EXPECT_EQ(view["actions"][0]["op"], "create-dir");
  EXPECT_EQ(view["actions"][0]["confidence"], "high");
  EXPECT_EQ(to_compact_json(view["doc_writes"]), R"(["AGENTS.md","CLAUDE.md"])");
  EXPECT_EQ(view["is_empty"], false);
  EXPECT_TRUE(fs::exists(f.dir() / "p/a.pdf"));
  EXPECT_FALSE(fs::exists(f.dir() / "p/AGENTS.md"));

  // Tidied and its documents current: nothing to show.
  fs::remove_all(f.dir() / "p");
  f.dir().mkdir("p");
  const tovik_core::apply::ActionRefs none;
  ASSERT_TRUE(tovik_core::apply::tend_pass(tree.root, none, {}, {}, "docs", "2024-01-01T00:00:00Z",
                                           tree.id));
  EXPECT_EQ(f.answer("tend_preview", args),
            R"({"tree_id":")" + tree.id +
                R"(","summary":"nothing to tend. the folder looks settled.","actions":[],"doc_writes":[],)"
                R"("is_empty":true})");
  EXPECT_EQ(f.answer("tend_preview", R"({"id":"x"})"), "no such tree");
  f.poison_store();
  EXPECT_EQ(f.answer("tend_preview", args), "tovik's state is busy");
}

TEST_F(Tending, OrganizePreviewOfAnyFolderHasNoTreeAndNoDocuments) {
  const auto view = f.run("organize_preview", folder_args()).value();
  EXPECT_EQ(view["tree_id"], "");
  EXPECT_EQ(view["actions"].size(), 5u);
  EXPECT_EQ(to_compact_json(view["doc_writes"]), "[]");
  EXPECT_TRUE(fs::exists(f.dir() / "p/a.pdf"));
}

TEST_F(Tending, OrganizeApplyCarriesOutWhatTheModeAllows) {
  // Ask-first moves nothing yet records an empty receipt.
  const auto asked = f.run("organize_apply", folder_args("ask-first")).value();
  EXPECT_EQ(asked["tree_id"], nullptr);
  EXPECT_EQ(asked["moved"], 0);
  EXPECT_EQ(asked["dirs_created"], 0);

  const auto sure = f.run("organize_apply", folder_args("auto-tidy")).value();
  EXPECT_EQ(sure["moved"], 3);
  EXPECT_EQ(sure["dirs_created"], 1);
  EXPECT_TRUE(fs::exists(f.dir() / "p/solo/only.txt"));
  EXPECT_FALSE(fs::exists(f.dir() / "p/a.pdf"));
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(f.sent().empty());
}

TEST_F(Tending, OrganizeApplyMovesNothingWhenNoReceiptCouldRecordIt) {
  // A file where the receipts folder belongs: no receipt can be written.
  f.dir().write("state/receipts", "not a folder");
  const std::string answer = f.answer("organize_apply", folder_args("free-rein"));
  EXPECT_NE(answer.find("File exists"), std::string::npos) << answer;
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "solo/only.txt"})
    EXPECT_TRUE(fs::exists(f.dir() / "p" / name)) << name;
  EXPECT_TRUE(f.events().empty());
}

// Every undo is the daemon's, however large: the command only asks and
// answers at once, and the page hears how it went from the daemon.
TEST_F(Tending, UndoAsksTheDaemonAndAnswersAtOnce) {
  EXPECT_EQ(f.answer("undo"), "tell me which folder to undo, or pass a receipt id");
  EXPECT_TRUE(f.sent().empty());

  struct Case {
    Json args;
    Json sent;
  };
  const std::string folder = (f.dir() / "p").string();
  const Case cases[] = {
      {{{"receiptId", "r-1"}}, {{"daemon", "Undo"}, {"id", "r-1"}, {"folder", nullptr}}},
      // Both: the receipt id wins.
      {{{"folder", folder}, {"receiptId", "r-2"}},
       {{"daemon", "Undo"}, {"id", "r-2"}, {"folder", nullptr}}},
      {{{"folder", folder}}, {{"daemon", "Undo"}, {"id", nullptr}, {"folder", folder}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(f.answer("undo", c.args.dump()), "null");
    EXPECT_EQ(f.sent(), std::vector<Json>{c.sent});
    // The panel's line says it is under way.
    EXPECT_EQ(f.events(), std::vector<std::string>{"tovik://changed"});
  }
  EXPECT_EQ(*f.state.undoing, (std::set<std::string>{"r-1", "r-2"}));
}

TEST_F(Tending, TheSwitchAndTheSettings) {
  EXPECT_EQ(f.answer("set_tending", R"({"on":false})"), "null");
  EXPECT_FALSE(f.state.tending->load());
  EXPECT_EQ(f.events(), std::vector<std::string>{"tovik://changed"});

  EXPECT_EQ(f.answer("get_settings"),
            R"({"default_mode":"auto-tidy","default_lock_policy":"all-unlocked",)"
            R"("default_settle_secs":600,"notify":true})");
  const std::string args =
      R"({"defaultMode":"free-rein","defaultLockPolicy":"auto-configure","defaultSettleSecs":0,"notify":false})";
  EXPECT_EQ(f.answer("set_settings", args), "null");
  const std::string after = R"({"default_mode":"free-rein","default_lock_policy":"auto-configure",)"
                            R"("default_settle_secs":1,"notify":false})";
  EXPECT_EQ(f.answer("get_settings"), after);
  EXPECT_EQ(tovik_core::Settings::load().value().default_settle_secs, 1u);
  EXPECT_EQ(f.events(), std::vector<std::string>{"tovik://changed"});

  // A settings.json that cannot be read is left as it is, and so is memory.
  f.dir().write("state/settings.json", "{oops");
  EXPECT_EQ(f.answer("set_settings", args).rfind("serialization error: ", 0), 0u);
  EXPECT_EQ(f.dir().read("state/settings.json"), "{oops");
  EXPECT_EQ(f.answer("get_settings"), after);
  EXPECT_TRUE(f.events().empty());

  f.poison_store();
  EXPECT_EQ(f.answer("get_settings"), "tovik's state is busy");
  EXPECT_EQ(f.answer("set_settings", args), "tovik's state is busy");
}

// The program as it starts, its daemon running over a real tree whose three
// loose PDFs a pass gathers and whose AGENTS.md it brings up to date.
class UndoThroughTheDaemon : public ::testing::Test {
 protected:
  UndoThroughTheDaemon() {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir.write(std::string("Desk/") + name, "%PDF");
    dir.write("Desk/AGENTS.md", "# Desk\n\nmine\n");
  }
  ~UndoThroughTheDaemon() override { started.daemon->stop(); }

  CommandResult run(std::string_view name, const Json& args) {
    const auto parsed = tovik_core::json::parse(args.dump());
    return invoke_handler(context, name, *parsed).value();
  }

  // The payload of the first EVENT from now on, once the shell has it.
  Json wait_for(std::string_view event) {
    const auto deadline = std::chrono::steady_clock::now() + tovik_core::testing::PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& record : shell->take())
        if (record.value("event", "") == event) return record["payload"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "never heard " << event;
    return nullptr;
  }

  // Adopts the tree, has the daemon tend it now, and gives the change's view
  // once the daemon has told of it.
  Json tend() {
    const auto id = run("adopt_tree", {{"path", root.string()}, {"policy", "all-unlocked"}});
    EXPECT_TRUE(id.has_value()) << id.error();
    tree_id = id.value_or(Json()).get<std::string>();
    EXPECT_TRUE(run("tend_now", {{"id", tree_id}}).has_value());
    return wait_for("tovik://tended");
  }

  // Undoes the receipt ID and gives the outcome the pages hear of.
  Json undo(const Json& id) {
    EXPECT_EQ(run("undo", {{"receiptId", id}}).value(), nullptr);
    return wait_for("tovik://undone");
  }

  // The panel's recent changes, once the receipts on disk have been read
  // (beside the commands, so a moment after a change).
  static Json recent(CommandContext& in) {
    const auto args = tovik_core::json::parse("{}");
    const auto deadline = std::chrono::steady_clock::now() + tovik_core::testing::PATIENCE;
    Json listed;
    do {
      listed = invoke_handler(in, "get_overview", *args).value().value()["recent"];
      if (!listed.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return listed;
  }
  Json recent() { return recent(context); }

  std::string tree_id;
  tovik_core::testing::TempDir dir;
  fs::path root = dir / "Desk";
  ScopedEnv state_env{"TOVIK_STATE_DIR", (dir / "state").string()};
  ScopedEnv gateway{"TOVIK_GATEWAY", ""};
  ScopedEnv token{"TOVIK_SESSION_TOKEN", std::nullopt};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  Started started = start(shell);
  CommandContext context{*shell, started.state};
};

TEST_F(UndoThroughTheDaemon, ThePanelSaysWhatTheUndoDidAndItOutlivesARestart) {
  const Json tended = tend();
  ASSERT_EQ(tended["moved"], 3);
  ASSERT_TRUE(dir.exists("Desk/references/a.pdf"));
  const Json line = recent().at(0);
  EXPECT_EQ(line["id"], tended["id"]);
  EXPECT_EQ(line["tree_name"], "Desk");
  EXPECT_EQ(line["text"],
            "moved 3 files into references and brought AGENTS.md and CLAUDE.md current");
  EXPECT_EQ(line["undo"], "");

  const std::string did = "put back 3 files; restored AGENTS.md; CLAUDE.md stays";
  EXPECT_EQ(undo(tended["id"]),
            Json({{"receipt_id", tended["id"]}, {"done", true}, {"text", did}}));
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) EXPECT_TRUE(dir.exists(std::string("Desk/") + name));
  EXPECT_FALSE(dir.exists("Desk/references"));
  EXPECT_EQ(dir.read("Desk/AGENTS.md"), "# Desk\n\nmine\n");
  EXPECT_EQ(recent().at(0)["undo"], "undone");
  EXPECT_EQ(recent().at(0)["outcome"], did);
  const auto activity = run("daemon_status", Json::object()).value()["activity"];
  EXPECT_TRUE(std::any_of(activity.begin(), activity.end(), [&](const Json& entry) {
    return entry["kind"] == "undo" && entry["tree"] == "Desk" &&
           entry["text"].get<std::string>().ends_with(did);
  })) << activity.dump();

  // After a restart the line still says it was undone.
  started.daemon->stop();
  auto again = std::make_shared<RecordingShell>();
  Started restarted = start(again);
  CommandContext fresh{*again, restarted.state};
  const Json after = recent(fresh);
  restarted.daemon->stop();
  EXPECT_EQ(after.at(0)["id"], tended["id"]);
  EXPECT_EQ(after.at(0)["undo"], "undone");
  EXPECT_EQ(after.at(0)["outcome"], did);
}

TEST_F(UndoThroughTheDaemon, AnUndoneMoveStaysUndoneButIsStillOffered) {
  const Json tended = tend();
  ASSERT_EQ(undo(tended["id"])["done"], true);

  // The next tending by mode (auto-tidy) leaves the files where the undo put
  // them, and offers the moves instead.
  shell->take();
  dir.write("Desk/unrelated.txt", "x");
  ASSERT_TRUE(run("tend_now", {{"id", tree_id}}).has_value());
  wait_for("tovik://proposal");
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    EXPECT_TRUE(dir.exists(std::string("Desk/") + name));
  EXPECT_FALSE(dir.exists("Desk/references"));
  const Json proposals = run("get_overview", Json::object()).value()["proposals"];
  ASSERT_EQ(proposals.size(), 1u);
  const std::string offered = proposals[0]["actions"].dump();
  EXPECT_NE(offered.find("a.pdf"), std::string::npos) << offered;

  // Approving it is the user's own word: the files move, and the log says so.
  ASSERT_TRUE(run("apply_proposal", {{"proposalId", proposals[0]["id"]}}).has_value());
  wait_for("tovik://tended");
  EXPECT_TRUE(dir.exists("Desk/references/a.pdf"));
  const auto activity = run("daemon_status", Json::object()).value()["activity"];
  EXPECT_TRUE(std::any_of(activity.begin(), activity.end(), [](const Json& entry) {
    return entry["kind"] == "approved";
  })) << activity.dump();
}

TEST_F(UndoThroughTheDaemon, UndoLeavesAFolderSwappedForALinkAlone) {
  const Json tended = tend();
  // The tree's folder goes, and a link to another folder with the same
  // layout takes its place.
  fs::rename(root, dir / "Desk-moved");
  fs::create_directory_symlink(dir / "Desk-moved", root);
  const Json outcome = undo(tended["id"]);
  EXPECT_EQ(outcome["done"], false);
  EXPECT_EQ(outcome["text"], "the folder of Desk is now a link; tovik leaves it alone");
  EXPECT_TRUE(dir.exists("Desk-moved/references/a.pdf"));
  EXPECT_EQ(recent().at(0)["undo"], "failed");
}

TEST_F(UndoThroughTheDaemon, AOneOffTidyIsUndoneByTheDaemonToo) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    dir.write(std::string("Loose/") + name, "%PDF");
  const Json done =
      run("organize_apply", {{"path", (dir / "Loose").string()}, {"mode", "free-rein"}}).value();
  ASSERT_EQ(done["moved"], 3);
  dir.write("Loose/b.pdf", "a new b");
  const Json outcome = undo(done["id"]);
  EXPECT_EQ(outcome["text"],
            "put back 2 files; left references/b.pdf (something else is at b.pdf now)");
  EXPECT_EQ(dir.read("Loose/references/b.pdf"), "%PDF");
  EXPECT_TRUE(dir.exists("Loose/a.pdf"));
  const Json line = recent().at(0);
  EXPECT_EQ(line["tree_name"], "Loose");
  EXPECT_EQ(line["undo"], "undone");
  // Undone again, the line keeps the words of the undo that did the work.
  EXPECT_EQ(undo(done["id"])["text"], outcome["text"]);
  EXPECT_EQ(recent().at(0)["outcome"], outcome["text"]);
}

// A proposal planned before an undo is planned afresh after it: it offers
// what the undo put back, and nothing the user has moved since.
TEST_F(UndoThroughTheDaemon, AfterAnUndoTheProposalIsPlannedAfresh) {
  for (const char* name : {"report-q1.txt", "report-q2.txt", "Report final.txt"})
    dir.write(std::string("Desk/") + name, name);
  const Json tended = tend();
  ASSERT_EQ(tended["moved"], 3);
  // The family of reports is not sure enough for auto-tidy: offered whole,
  // its folder not made.
  EXPECT_FALSE(dir.exists("Desk/report"));
  const auto offered = [&] {
    const Json proposals = run("get_overview", Json::object()).value()["proposals"];
    return proposals.empty() ? std::string() : proposals[0]["actions"].dump();
  };
  EXPECT_NE(offered().find("report-q1.txt"), std::string::npos) << offered();

  fs::rename(root / "Report final.txt", root / "final.txt");
  shell->take();
  ASSERT_EQ(undo(tended["id"])["done"], true);
  const std::string now = offered();
  EXPECT_NE(now.find("a.pdf"), std::string::npos) << now;
  EXPECT_EQ(now.find("report-q1.txt"), std::string::npos) << now;
}

// A record of what was undone that cannot be read is set aside, the log
// says so once, and the next undo is remembered again.
TEST_F(UndoThroughTheDaemon, ADamagedRecordIsSetAsideAndTheNextUndoRemembered) {
  dir.write("state/undone.json", "{\"receipts\": [{\"receipt_id\": \"r\", \"at");
  const Json tended = tend();
  ASSERT_EQ(undo(tended["id"])["done"], true);
  shell->take();
  ASSERT_TRUE(run("tend_now", {{"id", tree_id}}).has_value());
  wait_for("tovik://proposal");
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    EXPECT_TRUE(dir.exists(std::string("Desk/") + name)) << name;

  const auto activity = run("daemon_status", Json::object()).value()["activity"];
  const auto set_aside = std::count_if(activity.begin(), activity.end(), [](const Json& entry) {
    const std::string text = entry["text"];
    return entry["kind"] == "error" && text.find("undone.json.unreadable-") != std::string::npos;
  });
  EXPECT_EQ(set_aside, 1) << activity.dump();
}

// Undos asked for are carried out when the program quits, even when the
// daemon was busy with something else when the quit came.
TEST(UndoAtQuit, AnUndoAskedForIsCarriedOutBeforeTheDaemonStops) {
  tovik_core::testing::TempDir dir;
  const ScopedEnv state_env{"TOVIK_STATE_DIR", (dir / "state").string()};
  const ScopedEnv gateway{"TOVIK_GATEWAY", ""};
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir.write(std::string("Loose/") + name, "%PDF");

  // The daemon holds still at the end of its turns while the test says so.
  std::mutex mutex;
  std::condition_variable wake;
  bool hold = false, held = false;
  daemon::Options options;
  options.after_turn = [&] {
    std::unique_lock lock(mutex);
    held = hold;
    wake.notify_all();
    wake.wait(lock, [&] { return !hold; });
    held = false;
  };
  auto shell = std::make_shared<RecordingShell>();
  Started started = start(shell, options);
  CommandContext context{*shell, started.state};
  const auto run = [&](std::string_view name, const Json& args) {
    return invoke_handler(context, name, *tovik_core::json::parse(args.dump())).value();
  };
  const Json done =
      run("organize_apply", {{"path", (dir / "Loose").string()}, {"mode", "free-rein"}}).value();
  ASSERT_EQ(done["moved"], 3);

  {
    std::unique_lock lock(mutex);
    hold = true;
  }
  // Any message wakes the daemon for a turn, at whose end it holds.
  ASSERT_TRUE(started.state.daemon.send(DaemonMsg{msg::Reload{}}));
  {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return held; });
  }
  ASSERT_EQ(run("undo", {{"receiptId", done["id"]}}).value(), nullptr);
  // The desktop program's quit waits for the daemon only when an undo waits.
  EXPECT_TRUE(undos_pending(started.state));
  std::thread quit([&] { started.daemon->stop(); });
  // Once the inbox is closed the stop has begun; then the daemon may go on.
  while (started.state.daemon.send(DaemonMsg{msg::Reload{}}))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::unique_lock lock(mutex);
    hold = false;
  }
  wake.notify_all();
  quit.join();
  EXPECT_FALSE(undos_pending(started.state));

  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    EXPECT_TRUE(dir.exists(std::string("Loose/") + name)) << name;
  const auto record = tovik_core::undone::load();
  ASSERT_TRUE(record);
  EXPECT_NE(record->find(done["id"].get<std::string>()), nullptr);
}

TEST_F(UndoThroughTheDaemon, WithoutTheDaemonNothingIsUndone) {
  const Json tended = tend();
  started.daemon->stop();
  EXPECT_EQ(run("undo", {{"receiptId", tended["id"]}}).error(),
            "tovik's tending daemon is not running, so nothing was undone");
  EXPECT_TRUE(dir.exists("Desk/references/a.pdf"));
}

}  // namespace
}  // namespace tovik_app_lib
