#include "app/tending_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/command_fixture.hpp"
#include "app/startup.hpp"
#include "core/apply.hpp"
#include "core/storage.hpp"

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

TEST_F(Tending, OrganizeApplyCarriesOutWhatTheModeAllowsAndUndoPutsItBack) {
  // Ask-first moves nothing yet records an empty receipt.
  const auto asked = f.run("organize_apply", folder_args("ask-first")).value();
  EXPECT_EQ(asked["tree_id"], nullptr);
  EXPECT_EQ(asked["moved"], 0);
  EXPECT_EQ(asked["dirs_created"], 0);
  EXPECT_EQ(f.run("undo", Json{{"folder", (f.dir() / "p").string()}}.dump()).value()["id"],
            asked["id"]);
  EXPECT_EQ(f.events(), std::vector<std::string>{"tovik://changed"});

  const auto sure = f.run("organize_apply", folder_args("auto-tidy")).value();
  EXPECT_EQ(sure["moved"], 3);
  EXPECT_EQ(sure["dirs_created"], 1);
  EXPECT_TRUE(fs::exists(f.dir() / "p/solo/only.txt"));
  EXPECT_FALSE(fs::exists(f.dir() / "p/a.pdf"));
  EXPECT_TRUE(f.events().empty());

  // Both keys: the receipt id wins.
  const std::string undo = Json{{"folder", "/nowhere"}, {"receiptId", sure["id"]}}.dump();
  EXPECT_EQ(f.run("undo", undo).value(), sure);
  EXPECT_TRUE(fs::exists(f.dir() / "p/a.pdf"));
  EXPECT_EQ(f.events(), std::vector<std::string>{"tovik://changed"});
  // The files are back already: undone again, there is nothing to name.
  EXPECT_EQ(f.run("undo", undo).value(), sure);
  EXPECT_EQ(f.events(), std::vector<std::string>{"tovik://changed"});

  // A file's old place taken since: it is named, the others go back.
  const auto again = f.run("organize_apply", folder_args("auto-tidy")).value();
  f.dir().write("p/b.pdf", "a new b");
  EXPECT_EQ(f.answer("undo", Json{{"receiptId", again["id"]}}.dump()),
            "tovik put back everything but: references/b.pdf (something else is at b.pdf now)");
  EXPECT_TRUE(fs::exists(f.dir() / "p/a.pdf"));
  EXPECT_EQ(f.dir().read("p/references/b.pdf"), "%PDF");
  EXPECT_EQ(f.events(), std::vector<std::string>{"tovik://changed"});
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

// No daemon answers here: the command gives up waiting, and the undo stays
// queued for the daemon.
TEST_F(Tending, UndoOfATreesReceiptIsTheDaemonsAndWaitsForItBoundedly) {
  auto receipt = tovik_core::Receipt::create(f.dir() / "p", "moved things", "2024-01-01T00:00:00Z");
  receipt.tree_id = "t-1";
  receipt.actions.push_back({tovik_core::AppliedAction::Moved{"a.pdf", "refs/a.pdf"}});
  ASSERT_TRUE(tovik_core::storage::save_receipt(receipt));
  f.state.daemon_patience = std::chrono::milliseconds(0);
  EXPECT_EQ(f.answer("undo", R"({"receiptId":")" + receipt.id + "\"}"),
            "tovik is still busy; it will undo this as soon as it can");
  EXPECT_EQ(f.sent(), std::vector<Json>{Json({{"daemon", "Undo"}, {"id", receipt.id}})});
  EXPECT_TRUE(f.events().empty());
}

TEST_F(Tending, UndoNeedsAFolderOrAReceipt) {
  EXPECT_EQ(f.answer("undo"), "tell me which folder to undo, or pass a receipt id");
  EXPECT_EQ(f.answer("undo", Json{{"folder", (f.dir() / "p").string()}}.dump()), "null");
  EXPECT_EQ(f.answer("undo", R"({"receiptId":"r-none"})"), "receipt r-none not found");
  EXPECT_TRUE(f.events().empty());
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

  // Adopts the tree, has the daemon tend it now, and gives the change's view
  // once the daemon has told of it.
  Json tend() {
    const auto id = run("adopt_tree", {{"path", root.string()}, {"policy", "all-unlocked"}});
    EXPECT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(run("tend_now", {{"id", *id}}).has_value());
    const auto deadline = std::chrono::steady_clock::now() + tovik_core::testing::PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& record : shell->records())
        if (record.value("event", "") == "tovik://tended") return record["payload"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the tree was never tended";
    return nullptr;
  }

  tovik_core::testing::TempDir dir;
  fs::path root = dir / "Desk";
  ScopedEnv state_env{"TOVIK_STATE_DIR", (dir / "state").string()};
  ScopedEnv gateway{"TOVIK_GATEWAY", ""};
  ScopedEnv token{"TOVIK_SESSION_TOKEN", std::nullopt};
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  Started started = start(shell);
  CommandContext context{*shell, started.state};
};

TEST_F(UndoThroughTheDaemon, AnswersOnceTheDaemonHasPutEverythingBack) {
  const Json tended = tend();
  ASSERT_EQ(tended["moved"], 3);
  ASSERT_TRUE(dir.exists("Desk/references/a.pdf"));
  const Json args = {{"receiptId", tended["id"]}};

  // The answer comes after the work: everything is back the moment it does.
  EXPECT_EQ(run("undo", args).value(), tended);
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) EXPECT_TRUE(dir.exists(std::string("Desk/") + name));
  EXPECT_FALSE(dir.exists("Desk/references"));
  EXPECT_EQ(dir.read("Desk/AGENTS.md"), "# Desk\n\nmine\n");

  // Undone again, everything is back already: nothing to name.
  EXPECT_EQ(run("undo", args).value(), tended);
  EXPECT_EQ(dir.read("Desk/AGENTS.md"), "# Desk\n\nmine\n");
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
