#include "app/daemon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/daemon_test_support.hpp"
#include "app/tending.hpp"
#include "core/contract.hpp"
#include "core/index.hpp"
#include "core/storage.hpp"
#include "core/test_support.hpp"

namespace tovik_app_lib::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using tovik_core::LockPolicy;
using tovik_core::Mode;
using tovik_core::testing::PATIENCE;
using tovik_core::testing::TempDir;

const std::string SETTLE_600 = "settle: worth tending. tend in ~600s once it stays quiet";

class DaemonTest : public ::testing::Test, public DaemonWorld {
 protected:
  ~DaemonTest() override {
    if (daemon_) daemon_->stop();
  }

  std::string add_tree(const std::string& name, const fs::path& root, Mode mode,
                       std::uint64_t settle_secs = 600,
                       LockPolicy policy = LockPolicy::AllUnlocked) {
    auto tree = tovik_core::Tree::create(name, root);
    tree.mode = mode;
    tree.settle_secs = settle_secs;
    tree.lock_policy = policy;
    auto store = store_->lock();
    (*store)->trees.push_back(tree);
    EXPECT_TRUE((*store)->save().has_value());
    return tree.id;
  }

  // Saves CHANGE to trees.json behind the running program's back, as
  // tovik-mcp's tools do.
  static void save_elsewhere(const std::function<void(tovik_core::Store&)>& change) {
    tovik_core::Store other;
    const auto saved = other.update([&](tovik_core::Store& store) -> tovik_core::Result<void> {
      change(store);
      return {};
    });
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  }

  void change_store(const std::function<void(tovik_core::Store&)>& change) {
    auto store = store_->lock();
    change(**store);
    EXPECT_TRUE((*store)->save().has_value());
  }

  void start() {
    Options options{.clock = clock_, .settling_wait = 2ms, .after_turn = [this] {
                      {
                        std::lock_guard lock(turn_mutex_);
                        ++turns_;
                      }
                      turned_.notify_all();
                    }};
    daemon_ = spawn(shell_, store_, proposals_, tending_, status_, std::move(options));
    step();
  }

  void send(DaemonMsg message) { ASSERT_TRUE(daemon_->inbox().send(std::move(message))); }

  // Returns once everything sent before has been handled: a turn that began
  // after the first nudge was sent has ended.
  void step() {
    for (int i = 0; i < 2; ++i) {
      std::unique_lock lock(turn_mutex_);
      const std::uint64_t seen = turns_;
      lock.unlock();
      send(msg::TendNow{"nudge"});
      lock.lock();
      ASSERT_TRUE(turned_.wait_for(lock, PATIENCE, [&] { return turns_ > seen; }));
    }
  }

  // Waits, turn by turn, until PRED holds, then lets the turn that made it
  // hold run to its end, so what that turn goes on to write (a settle entry
  // after the change entries, the published rows) is there too.
  template <typename Pred>
  bool eventually(Pred pred) {
    std::unique_lock lock(turn_mutex_);
    const bool held = turned_.wait_for(lock, PATIENCE, pred);
    lock.unlock();
    if (held) step();
    return held;
  }

  bool logged(const std::string& entry) {
    const auto log = activity();
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
  std::size_t count(const std::string& entry) {
    const auto log = activity();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
  }
  std::size_t count_kind(const std::string& kind) {
    const auto log = (*status_->lock())->activity;
    std::size_t n = 0;
    for (const auto& entry : log) n += entry.kind == kind;
    return n;
  }

  TendingView row(const std::string& id) {
    const auto rows = (*status_->lock())->trees;
    for (const auto& view : rows)
      if (view.id == id) return view;
    ADD_FAILURE() << "no row for " << id;
    return {};
  }

  // Returns once the daemon has handled every event of the tree's changes
  // so far: a new folder is one event, and a watch reports in order.
  void sync(const TempDir& dir) {
    const std::string marker = "sync-" + std::to_string(syncs_++);
    dir.mkdir(marker);
    ASSERT_TRUE(eventually([&] { return logged("new: " + marker); })) << marker;
  }

  // Writes REL into the tree and waits until the daemon has seen it.
  void write_and_see(const TempDir& dir, const std::string& rel) {
    dir.write(rel, "text\n");
    sync(dir);
    ASSERT_TRUE(logged("new: " + rel)) << rel;
  }

  // Whether a change written now makes the tree settle.
  bool change_settles(const TempDir& dir, const std::string& rel) {
    const std::size_t before = count_kind("settle");
    dir.write(rel, "text\n");
    sync(dir);
    return count_kind("settle") > before;
  }

  std::optional<Proposal> proposal_of(const std::string& tree_id) {
    for (const auto& p : proposals())
      if (p.tree_id == tree_id) return p;
    return std::nullopt;
  }

  // Three pdfs in the test folder, adopted as the ask-first tree "Papers",
  // the daemon started and made to tend it: the tree and its proposal.
  std::pair<std::string, std::optional<Proposal>> papers_proposed() {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir_.write(name, "%PDF");
    const std::string id = add_tree("Papers", root_, Mode::AskFirst);
    start();
    send(msg::TendNow{id});
    step();
    return {id, proposal_of(id)};
  }

  bool warned(const std::string& start) {
    const auto lines = log_.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
  }

  // Whether the daemon watches the folder ROOT: folders made there, one
  // after another, until it logs one (bounded by a generous overall time).
  bool watched(const fs::path& root) {
    std::vector<std::string> made;
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < give_up) {
      made.push_back("probe-" + std::to_string(syncs_++));
      fs::create_directory(root / made.back());
      step();
      for (const auto& name : made)
        if (logged("new: " + name)) return true;
    }
    return false;
  }

  // Starts the daemon over three loose PDFs in a free-rein tree "Papers",
  // has it tend them into a folder, and gives the pass's receipt.
  void tend_papers(tovik_core::Receipt& receipt) {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir_.write(name, "%PDF");
    const std::string id = add_tree("Papers", root_, Mode::FreeRein);
    start();
    send(msg::TendNow{id});
    ASSERT_TRUE(eventually([&] { return count_kind("tended") == 1; }));
    const auto latest = tovik_core::storage::latest_receipt_for(root_);
    ASSERT_TRUE(latest.has_value() && latest->has_value());
    receipt = **latest;
  }

  // A further tree folder, removed only after the daemon has stopped, so its
  // removal is no news to a later case.
  const TempDir& another_dir() { return *dirs_.emplace_back(std::make_unique<TempDir>()); }

  LogCapture log_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::mutex turn_mutex_;
  std::condition_variable turned_;
  std::uint64_t turns_ = 0;
  int syncs_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

// ---- settle deadlines ----

TEST_F(DaemonTest, AChangeSettlesAndEveryFurtherChangePushesTheDeadlineOut) {
  const std::string id = add_tree("Notes", root_, Mode::AutoTidy);
  start();
  EXPECT_FALSE(row(id).settling);
  EXPECT_EQ(row(id).remaining_secs, std::nullopt);
  EXPECT_TRUE((*status_->lock())->tending);

  write_and_see(dir_, "notes.md");
  ASSERT_TRUE(eventually([&] { return logged(SETTLE_600); }));
  EXPECT_TRUE(row(id).settling);
  EXPECT_EQ(row(id).remaining_secs, 600u);
  clock_->advance(500ms);
  step();
  EXPECT_EQ(row(id).remaining_secs, 599u);

  clock_->advance(299s + 500ms);
  step();
  EXPECT_EQ(row(id).remaining_secs, 300u);
  const std::size_t settles = count(SETTLE_600);
  write_and_see(dir_, "later.md");
  ASSERT_TRUE(eventually([&] { return count(SETTLE_600) > settles; }));
  step();
  EXPECT_EQ(row(id).remaining_secs, 600u);

  clock_->advance(599s);
  step();
  EXPECT_EQ(count_kind("tended"), 0u);
  EXPECT_EQ(row(id).remaining_secs, 1u);

  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return count_kind("tended") == 1; }));
  step();
  EXPECT_FALSE(row(id).settling);
  EXPECT_EQ(row(id).remaining_secs, std::nullopt);
  EXPECT_TRUE(dir_.exists("AGENTS.md"));
}

TEST_F(DaemonTest, ARemovalAloneIsNotWorthTending) {
  dir_.write("old.md", "text\n");
  const std::string id = add_tree("Notes", root_, Mode::AutoTidy);
  start();
  fs::remove(root_ / "old.md");
  ASSERT_TRUE(eventually([&] { return logged("gate: only ignored or locked changes"); }));
  EXPECT_THAT(activity(), ElementsAre("gone: old.md", "gate: only ignored or locked changes"));
  EXPECT_FALSE(row(id).settling);
}

TEST_F(DaemonTest, ANewSettleTimeKeepsThePendingTendingByTheNewTime) {
  const std::string id = add_tree("Notes", root_, Mode::AutoTidy);
  start();
  write_and_see(dir_, "notes.md");
  ASSERT_TRUE(eventually([&] { return row(id).settling; }));
  clock_->advance(20s);
  change_store([&](tovik_core::Store& store) { store.get_mut(id)->settle_secs = 60; });
  send(msg::Reload{});
  step();
  // Counted from the change, not from the new setting.
  EXPECT_TRUE(row(id).settling);
  EXPECT_EQ(row(id).remaining_secs, 40u);
  EXPECT_EQ(count_kind("tended"), 0u);
  clock_->advance(40s);
  ASSERT_TRUE(eventually([&] { return count_kind("tended") == 1; }));

  // A time beyond the clock leaves the tree resting.
  write_and_see(dir_, "again.md");
  ASSERT_TRUE(eventually([&] { return row(id).settling; }));
  change_store([&](tovik_core::Store& store) {
    store.get_mut(id)->settle_secs = std::numeric_limits<std::uint64_t>::max();
  });
  send(msg::Reload{});
  step();
  EXPECT_FALSE(row(id).settling);
}

TEST_F(DaemonTest, ASettleTimeBeyondTheClockLeavesTheTreeRestingAndTheDaemonRunning) {
  const std::string id =
      add_tree("Notes", root_, Mode::AutoTidy, std::numeric_limits<std::uint64_t>::max());
  start();
  EXPECT_FALSE(change_settles(dir_, "notes.md"));
  EXPECT_FALSE(row(id).settling);
  send(msg::TendNow{id});
  ASSERT_TRUE(eventually([&] { return count_kind("tended") == 1; }));
}

// ---- the tending switch and snoozes ----

TEST_F(DaemonTest, WithTheSwitchOffChangesAreLoggedButNeverSettle) {
  const std::string id = add_tree("Notes", root_, Mode::AutoTidy);
  start();
  tending_->store(false);
  EXPECT_FALSE(change_settles(dir_, "notes.md"));
  step();
  EXPECT_FALSE((*status_->lock())->tending);

  // A deadline that falls due while the switch is off is dropped for good.
  tending_->store(true);
  EXPECT_TRUE(change_settles(dir_, "more.md"));
  tending_->store(false);
  clock_->advance(600s);
  step();
  EXPECT_FALSE(row(id).settling);
  tending_->store(true);
  clock_->advance(600s);
  step();
  EXPECT_EQ(count_kind("tended"), 0u);
}

TEST_F(DaemonTest, ASnoozeLastsTheMinutesAskedForAtMostOneDay) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir_.write(name, "%PDF");
  const std::string id = add_tree("Papers", root_, Mode::AskFirst);
  start();
  struct Case {
    std::uint64_t minutes;
    std::chrono::seconds lasts;
  };
  const Case cases[] = {{10, 600s},
                        {10'000, 86'400s},
                        {std::numeric_limits<std::uint64_t>::max(), 86'400s}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    send(msg::TendNow{id});
    step();
    const auto proposal = proposal_of(id);
    ASSERT_TRUE(proposal.has_value());
    send(msg::SnoozeProposal{proposal->id, c.minutes});
    step();
    EXPECT_EQ(proposal_of(id), std::nullopt);
    const std::string stem = "probe-" + std::to_string(n++);
    EXPECT_FALSE(change_settles(dir_, stem + "-early.md"));
    clock_->advance(c.lasts - 1s);
    EXPECT_FALSE(change_settles(dir_, stem + "-late.md"));
    clock_->advance(1s);
    EXPECT_TRUE(change_settles(dir_, stem + "-after.md"));
    // Let the deadline pass so the next case starts resting.
    clock_->advance(601s);
    step();
  }
}

// ---- echo suppression ----

TEST_F(DaemonTest, TheDaemonsOwnMovesAreNotNewsForTwelveSeconds) {
  struct Case {
    const char* name;
    std::chrono::seconds rest_of_turn;  // how long the turn goes on after the tending
  };
  const Case cases[] = {{"quick", 0s}, {"slow", 20s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir& dir = another_dir();
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir.write(name, "%PDF");
    const std::string id = add_tree(c.name, real(dir.path()), Mode::AutoTidy);
    if (!daemon_) start();
    send(msg::Reload{});
    step();
    // The clock moves while the turn that tended still runs, as a slow
    // judgement or rescan after it would make it.
    shell_->set_sink([&](const Json& record) {
      if (record.value("event", "") == "tovik://tended") clock_->advance(c.rest_of_turn);
    });
    (*status_->lock())->activity.clear();
    send(msg::TendNow{id});
    ASSERT_TRUE(eventually([&] { return count_kind("tended") == 1; }));
    shell_->set_sink(nullptr);
    ASSERT_TRUE(dir.exists("references/a.pdf"));
    write_and_see(dir, "sentinel.md");
    const auto log = activity();
    const auto tended = std::find_if(log.begin(), log.end(),
                                     [](const std::string& e) { return e.starts_with("tended: "); });
    ASSERT_NE(tended, log.end());
    ASSERT_NE(tended + 1, log.end());
    EXPECT_EQ(tended[1], "new: sentinel.md") << ::testing::PrintToString(log);
    for (const auto& entry : std::vector<std::string>(tended + 1, log.end())) {
      EXPECT_THAT(entry, Not(::testing::HasSubstr("pdf")));
      EXPECT_THAT(entry, Not(::testing::HasSubstr("AGENTS")));
    }

    clock_->advance(12s);
    std::ofstream(real(dir.path()) / "references/a.pdf", std::ios::app) << "more";
    ASSERT_TRUE(eventually([&] { return logged("edit: references/a.pdf"); }));
  }
}

TEST_F(DaemonTest, AnUndoMovesEverythingBackWithoutNews) {
  tovik_core::Receipt receipt;
  ASSERT_NO_FATAL_FAILURE(tend_papers(receipt));
  // The tending's own events are met while its echo lasts; only then does
  // the clock move past it, and the undo's echo must be met on its own.
  write_and_see(dir_, "before-undo.md");
  clock_->advance(20s);
  shell_->take();

  send(msg::Undo{receipt.id, std::nullopt});
  step();
  EXPECT_TRUE(dir_.exists("a.pdf"));
  EXPECT_FALSE(dir_.exists("references"));
  EXPECT_THAT(records(), Contains("tovik://changed"));
  write_and_see(dir_, "sentinel.md");
  for (const auto& entry : activity()) EXPECT_THAT(entry, Not(::testing::HasSubstr("pdf")));
}

TEST_F(DaemonTest, AnUndoThatLeavesSomethingSaysSoToThePagesAndInTheLog) {
  tovik_core::Receipt receipt;
  ASSERT_NO_FATAL_FAILURE(tend_papers(receipt));
  fs::rename(root_ / "references/b.pdf", root_ / "b-mine.pdf");
  shell_->take();

  send(msg::Undo{std::nullopt, root_});
  step();
  const std::string did =
      "put back 2 files; left references/b.pdf (you moved it since); AGENTS.md and CLAUDE.md stay";
  const auto heard = shell_->take();
  const auto undone = std::find_if(heard.begin(), heard.end(), [](const Json& r) {
    return r.value("event", "") == "tovik://undone";
  });
  ASSERT_NE(undone, heard.end());
  EXPECT_EQ((*undone)["payload"],
            Json({{"receipt_id", receipt.id}, {"done", true}, {"text", did}}));
  // A partial undo is a note of the log, not an error.
  const auto log = activity();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
    return line.starts_with("undo: ") && line.ends_with(did);
  })) << ::testing::PrintToString(log);
  EXPECT_FALSE(logged("error: " + did));
  EXPECT_TRUE(dir_.exists("a.pdf"));
  EXPECT_TRUE(dir_.exists("c.pdf"));
}

// ---- proposals ----

TEST_F(DaemonTest, AnAppliedProposalIsCarriedOutAndAnnounced) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir_.write(name, "%PDF");
  const std::string id = add_tree("Papers", root_, Mode::AskFirst);
  start();
  tending_->store(false);  // applying does not depend on the switch
  send(msg::TendNow{id});
  step();
  const auto proposal = proposal_of(id);
  ASSERT_TRUE(proposal.has_value());
  const std::size_t entries = activity().size();
  shell_->take();

  send(msg::ApplyProposal{proposal->id});
  step();
  EXPECT_TRUE(dir_.exists("references/a.pdf"));
  EXPECT_EQ(proposal_of(id), std::nullopt);
  EXPECT_THAT(records(), ElementsAre("tovik://tended", "tovik://activity", "tovik://changed"));
  EXPECT_EQ(shell_->records()[0]["payload"]["moved"], 3);
  // The log tells of the approval, once.
  const auto log = activity();
  ASSERT_EQ(log.size(), entries + 1);
  EXPECT_EQ(log.back(),
            "approved: you approved it: tovik moved 3 files into references and brought "
            "AGENTS.md current");
}

TEST_F(DaemonTest, MessagesForAProposalThatIsGoneChangeNothing) {
  start();
  struct Case {
    DaemonMsg message;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {msg::ApplyProposal{"p-0-0"}, {}},
      {msg::SnoozeProposal{"p-0-0", 10}, {"tovik://changed"}},
      {msg::DismissProposal{"p-0-0"}, {"tovik://changed"}},
      {msg::TendNow{"no-such-tree"}, {}},
  };
  for (const auto& c : cases) {
    shell_->take();
    send(c.message);
    step();
    EXPECT_EQ(records(), c.records) << c.message.index();
  }
}

TEST_F(DaemonTest, AProposalOfAReleasedTreeIsDroppedWhenApplied) {
  start();
  (*proposals_->lock())->push_back(Proposal{.id = "p-1-0", .tree_id = "released"});
  send(msg::ApplyProposal{"p-1-0"});
  step();
  EXPECT_THAT(proposals(), IsEmpty());
  EXPECT_THAT(records(), ElementsAre("tovik://changed"));
}

TEST_F(DaemonTest, ADismissedProposalLeavesTheList) {
  const auto [id, proposal] = papers_proposed();
  ASSERT_TRUE(proposal.has_value());
  send(msg::DismissProposal{proposal->id});
  step();
  EXPECT_EQ(proposal_of(id), std::nullopt);
  EXPECT_TRUE(dir_.exists("a.pdf"));
}

// ---- locks for incoming paths ----

TEST_F(DaemonTest, AnArrivalInAnAllLockedTreeIsLockedAndSavedWhereItCanBe) {
  struct Case {
    bool store_writable;
    const char* name;
  };
  const Case cases[] = {{true, "incoming.md"}, {false, "unsaved.md"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir& dir = another_dir();
    const std::string id =
        add_tree("Locked", real(dir.path()), Mode::AutoTidy, 600, LockPolicy::AllLocked);
    if (!daemon_) start();
    send(msg::Reload{});
    step();
    // Another program locks a path meanwhile; the daemon takes it up and
    // its save keeps it.
    save_elsewhere([&](tovik_core::Store& other) {
      other.get_mut(id)->locks.relative.insert("agent-lock");
    });
    ASSERT_TRUE(eventually([&] { return row(id).locked_count == 1; }));
    // A folder where the store's lock file belongs: no update can start.
    if (!c.store_writable) {
      fs::remove(state_.path() / "trees.json.lock");
      state_.mkdir("trees.json.lock");
    }

    const std::size_t gates = count("gate: only ignored or locked changes");
    dir.write(c.name, "text\n");
    ASSERT_TRUE(eventually([&] { return count("gate: only ignored or locked changes") > gates; }));
    EXPECT_EQ(count_kind("settle"), 0u);
    EXPECT_FALSE(row(id).settling);
    const auto on_disk = tovik_core::Store::load();
    ASSERT_TRUE(on_disk.has_value());
    ASSERT_NE(on_disk->get(id), nullptr);
    EXPECT_EQ(on_disk->get(id)->locks.is_locked(c.name), c.store_writable);
    EXPECT_TRUE(on_disk->get(id)->locks.is_locked("agent-lock"));
    EXPECT_EQ(row(id).locked_count, 2u);

    // A lock that could not be saved outlives the next look at trees.json.
    auto later = tovik_core::Store::load();
    later->get_mut(id)->locks.relative.insert("later-lock");
    ASSERT_TRUE(later->save());
    ASSERT_TRUE(eventually([&] { return row(id).locked_count == 3; }));
    const auto held = find_tree(store_, id);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->locks.is_locked(c.name));
  }
}

TEST_F(DaemonTest, AnArrivalLockedWhileTreesJsonIsDamagedKeepsEveryTree) {
  const std::string id = add_tree("Code", root_, Mode::FreeRein, 600, LockPolicy::AutoConfigure);
  const std::string other = add_tree("Other", real(another_dir().path()), Mode::AutoTidy);
  start();
  state_.write("trees.json", "[{\"id\": ");
  send(msg::TendNow{"nudge"});
  step();
  EXPECT_EQ((*status_->lock())->trees.size(), 2u);

  dir_.write("main.py", "print('hi')\n");
  ASSERT_TRUE(eventually([&] { return logged("gate: only ignored or locked changes"); }));
  const auto on_disk = tovik_core::Store::load();
  ASSERT_TRUE(on_disk.has_value()) << on_disk.error().to_string();
  ASSERT_EQ(on_disk->trees.size(), 2u);
  EXPECT_TRUE(on_disk->get(id)->locks.is_locked("main.py"));
  EXPECT_NE(on_disk->get(other), nullptr);
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(state_.path()))
    aside |= entry.path().filename().string().starts_with("trees.json.unreadable-");
  EXPECT_TRUE(aside);
}

// ---- what another program saves ----

TEST_F(DaemonTest, ALockAnotherProgramSavedHoldsForTheNextPassAndIsShown) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir_.write(name, "%PDF");
  const std::string id = add_tree("Papers", root_, Mode::FreeRein);
  start();
  shell_->take();
  save_elsewhere([&](tovik_core::Store& other) {
    other.get_mut(id)->locks.relative.insert("references");
  });
  // At once, before the watch may have told: the pass reads trees.json.
  send(msg::TendNow{id});
  step();
  EXPECT_TRUE(dir_.exists("a.pdf"));
  EXPECT_FALSE(dir_.exists("references"));
  EXPECT_EQ(row(id).locked_count, 1u);
}

TEST_F(DaemonTest, AProposalAppliedAfterAnotherProgramLockedItsFolderMovesNothingIntoIt) {
  const auto [id, proposal] = papers_proposed();
  ASSERT_TRUE(proposal.has_value());
  save_elsewhere([&](tovik_core::Store& other) {
    other.get_mut(id)->locks.relative.insert("references");
  });
  send(msg::ApplyProposal{proposal->id});
  step();
  EXPECT_TRUE(dir_.exists("a.pdf"));
  EXPECT_FALSE(dir_.exists("references"));
}

TEST_F(DaemonTest, ATreeAnotherProgramAddsIsWatchedAndOneItRemovesIsNot) {
  start();
  const TempDir& dir = another_dir();
  const auto tree = tovik_core::Tree::create("Elsewhere", real(dir.path()));
  const auto has_row = [&] {
    const auto rows = (*status_->lock())->trees;
    return std::any_of(rows.begin(), rows.end(),
                       [&](const TendingView& view) { return view.id == tree.id; });
  };
  shell_->take();
  save_elsewhere([&](tovik_core::Store& other) { other.trees.push_back(tree); });
  ASSERT_TRUE(eventually(has_row));
  EXPECT_THAT(records(), Contains("tovik://changed"));  // the pages show it too
  write_and_see(dir, "hello.md");

  // A damaged file takes no tree away; a readable one without it does.
  state_.write("trees.json", "");
  send(msg::TendNow{tree.id});
  step();
  EXPECT_TRUE(has_row());
  ASSERT_TRUE(tovik_core::Store{}.save());
  ASSERT_TRUE(eventually([&] { return !has_row(); }));
}

// ---- each tending sees the tree as it is ----

// Between tendings the daemon keeps its picture of a watched tree and hears
// of each change: the next tending's documents and index are those a fresh
// walk of the tree would give.
TEST_F(DaemonTest, ATendingSeesEveryChangeTheWatchReported) {
  dir_.write("notes.md", "the first words\n");
  dir_.write("drafts/a.md", "draft a\n");
  dir_.write("drafts/b.md", "draft b\n");
  const std::string id = add_tree("Notes", root_, Mode::FreeRein);
  start();
  send(msg::TendNow{id});
  ASSERT_TRUE(eventually([&] { return count_kind("tended") == 1; }));

  fs::remove(root_ / "notes.md");
  fs::rename(root_ / "drafts", root_ / "work");
  dir_.write("work/b.md", "draft b, rewritten at length\n");
  write_and_see(dir_, "lone/only.md");  // tending lifts it out of its folder
  // The settled tending works from the kept scan ("Tend now" walks afresh).
  ASSERT_TRUE(eventually([&] { return logged(SETTLE_600); }));
  clock_->advance(601s);
  ASSERT_TRUE(eventually([&] { return count_kind("tended") == 2; }));
  ASSERT_TRUE(dir_.exists("only.md"));

  const tovik_core::Tree tree = *find_tree(store_, id);
  EXPECT_TRUE(tovik_core::contract::plan_contract(root_, tovik_core::scan::scan(root_), tree.linked)
                  .empty());
  auto kept = tovik_core::index::Index::open();
  ASSERT_TRUE(kept);
  const TempDir fresh_state;
  const tovik_core::testing::ScopedEnv fresh_env("TOVIK_STATE_DIR", fresh_state.path().string());
  auto fresh = tovik_core::index::Index::open();
  ASSERT_TRUE(fresh && fresh->reindex_tree(id, root_, tree.locks));
  for (const char* query : {"first", "draft", "length", "only", "work", "lone", "text"}) {
    auto ours = kept->search(id, query, 50);
    auto theirs = fresh->search(id, query, 50);
    ASSERT_TRUE(ours && theirs);
    const auto by_path = [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; };
    std::sort(ours->begin(), ours->end(), by_path);
    std::sort(theirs->begin(), theirs->end(), by_path);
    EXPECT_EQ(*ours, *theirs) << query;
  }
}

// "Tend now" tends the tree as it stands. Files land in a tree, and "tend
// now" is asked for it, while the daemon tells of another tree's tending on
// its own thread: their events reach it no earlier than the ask, which it
// handles first, yet the files are tended.
TEST_F(DaemonTest, TendNowTendsTheFilesDroppedInJustBeforeIt) {
  const TempDir& other = another_dir();
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) other.write(name, "%PDF");
  const std::string first = add_tree("First", real(other.path()), Mode::FreeRein);
  const std::string id = add_tree("Papers", root_, Mode::FreeRein);
  start();
  bool dropped = false;
  shell_->set_sink([&](const Json& record) {
    if (dropped || record.value("event", "") != "tovik://tended") return;
    dropped = true;
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir_.write(name, "%PDF");
    EXPECT_TRUE(daemon_->inbox().send(msg::TendNow{id}));
  });
  send(msg::TendNow{first});
  ASSERT_TRUE(eventually([&] { return count_kind("tended") == 2; }));
  shell_->set_sink(nullptr);
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    EXPECT_TRUE(dir_.exists(std::string("references/") + name)) << name;
}

// ---- adopting and releasing ----

TEST_F(DaemonTest, AReleasedTreeLosesItsIndexRowsWhetherOrNotItWasWatched) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched);
    TempDir parent;
    const fs::path root = real(parent.path()) / "tree";
    if (watched) parent.write("tree/notes.md", "the quick brown fox\n");
    const std::string id = add_tree("Tree", root, Mode::AskFirst);
    if (!daemon_) start();
    send(msg::Reload{});
    step();
    if (!watched) {
      // The root arrives after the daemon gave up watching it.
      parent.write("tree/notes.md", "the quick brown fox\n");
      send(msg::TendNow{id});
      step();
    }
    ASSERT_EQ(tovik_core::index::Index::open()->has_rows(id), true);

    change_store([&](tovik_core::Store& store) { (void)store.release(id); });
    send(msg::Reload{});
    step();
    EXPECT_EQ(tovik_core::index::Index::open()->has_rows(id), false);
    EXPECT_THAT((*status_->lock())->trees, IsEmpty());
  }
}

TEST_F(DaemonTest, AnAdoptedTreeIsWatchedAndIndexed) {
  start();
  dir_.write("notes.md", "the quick brown fox\n");
  const std::string id = add_tree("Notes", root_, Mode::AutoTidy);
  send(msg::Reload{});
  step();
  EXPECT_EQ(tovik_core::index::Index::open()->has_rows(id), true);
  EXPECT_FALSE(row(id).settling);
  EXPECT_TRUE(change_settles(dir_, "more.md"));
}

// ---- a tree's folder ----

TEST_F(DaemonTest, AFolderSwappedForALinkIsLeftAlone) {
  TempDir parent;
  const fs::path root = real(parent.path()) / "Papers";
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    parent.write(std::string("Papers/") + name, "%PDF");
  const TempDir& elsewhere = another_dir();
  for (const char* name : {"x.pdf", "y.pdf", "z.pdf"}) elsewhere.write(name, "%PDF");
  const std::string id = add_tree("Papers", root, Mode::AskFirst);
  start();
  send(msg::TendNow{id});
  step();
  const auto proposal = proposal_of(id);
  ASSERT_TRUE(proposal.has_value());
  parent.write("Papers/notes.md", "text\n");
  ASSERT_TRUE(eventually([&] { return row(id).settling; }));
  const auto target = tovik_core::testing::snapshot(elsewhere.path());
  const std::size_t tended = count_kind("tended");

  fs::rename(root, real(parent.path()) / "Papers moved");
  fs::create_directory_symlink(real(elsewhere.path()), root);
  const std::string refusal = "error: the folder of Papers is now a link; tovik leaves it alone";
  ASSERT_TRUE(eventually([&] { return logged(refusal); }));
  EXPECT_TRUE(row(id).missing);
  EXPECT_FALSE(row(id).settling);

  send(msg::TendNow{id});
  send(msg::ApplyProposal{proposal->id});
  clock_->advance(601s);
  step();
  EXPECT_EQ(count(refusal), 3u) << ::testing::PrintToString(activity());
  EXPECT_EQ(count_kind("tended"), tended);
  EXPECT_EQ(proposal_of(id), std::nullopt);
  EXPECT_EQ(tovik_core::testing::snapshot(elsewhere.path()), target);
  EXPECT_TRUE(row(id).missing);
}

// How many folders this process watches through inotify, all watches
// together.
std::size_t inotify_watches() {
  std::size_t watches = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(fd.path());
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

TEST_F(DaemonTest, ATreeAtTheSystemsRootOrASystemFolderIsNeverWatchedIndexedOrTended) {
  const auto top = tovik_core::testing::top_listing("/");
  const std::string root_refusal =
      "error: tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)";
  const std::string proc_refusal = "error: tovik does not tidy /proc: it is a system folder";
  const std::string everything = add_tree("Everything", "/", Mode::FreeRein);
  const std::string processes = add_tree("Processes", "/proc", Mode::FreeRein);
  // An ordinary tree beside them is tended as ever.
  dir_.write("notes.md", "the quick brown fox\n");
  const std::string notes = add_tree("Notes", root_, Mode::FreeRein);
  start();
  ASSERT_TRUE(eventually([&] { return logged(root_refusal) && logged(proc_refusal); }));
  // An older version's proposal of the whole disk is not carried out either.
  (*proposals_->lock())
      ->push_back(Proposal{.id = "p-root",
                           .tree_id = everything,
                           .tree_name = "Everything",
                           .root = "/",
                           .actions = {},
                           .summary = "tidy everything",
                           .created_at = ""});
  for (const auto& id : {everything, processes}) send(msg::TendNow{id});
  send(msg::ApplyProposal{"p-root"});
  send(msg::Reload{});
  send(msg::TendNow{notes});
  ASSERT_TRUE(eventually([&] { return count_kind("tended") == 1; }));
  clock_->advance(601s);
  step();

  // Said once each, in organize's words; nothing else of theirs is logged.
  EXPECT_EQ(count(root_refusal), 1u) << ::testing::PrintToString(activity());
  EXPECT_EQ(count(proc_refusal), 1u);
  const auto log = (*status_->lock())->activity;
  for (const auto& entry : log) {
    if (entry.tree != "Notes") {
      EXPECT_EQ(entry.kind, "error") << entry.text;
    }
  }
  EXPECT_EQ(proposal_of(everything), std::nullopt);
  for (const auto& id : {everything, processes}) {
    EXPECT_EQ(tovik_core::index::Index::open()->has_rows(id), false);
    EXPECT_FALSE(row(id).settling);
  }
  EXPECT_EQ(tovik_core::index::Index::open()->has_rows(notes), true);
  // The tree folder and the state folder, not the whole machine.
  EXPECT_LT(inotify_watches(), 100u);
  EXPECT_EQ(tovik_core::testing::top_listing("/"), top);
  EXPECT_TRUE(dir_.exists("AGENTS.md"));
  // The trees stay in trees.json.
  const auto saved = tovik_core::Store::load();
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->get(everything), nullptr);
  EXPECT_NE(saved->get(processes), nullptr);
}

TEST_F(DaemonTest, AMissingFolderIsShownAndWatchedAgainOnceAFolderIsBack) {
  struct Case {
    const char* name;
    bool there_at_start;
    std::function<void(const fs::path&)> take_away;
    bool shown_missing;  // whether the daemon surely sees it missing
  };
  const Case cases[] = {
      {"renamed away", true, [](const fs::path& root) { fs::rename(root, root.string() + " old"); },
       true},
      {"missing at start", false, [](const fs::path&) {}, true},
      // Made again before the daemon may have looked: the old watch went
      // with the folder that was removed.
      {"removed and made again", true,
       [](const fs::path& root) {
         fs::remove_all(root);
         fs::create_directory(root);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*status_->lock())->activity.clear();
    const TempDir& parent = another_dir();
    const fs::path root = real(parent.path()) / "Tree";
    if (c.there_at_start) fs::create_directory(root);
    const std::string id = add_tree(c.name, root, Mode::AutoTidy);
    if (!daemon_) start();
    send(msg::Reload{});
    step();
    if (c.there_at_start) {
      ASSERT_TRUE(watched(root));
    }

    c.take_away(root);
    const std::string missing = "gone: the folder of " + std::string(c.name) +
                                " is missing; tovik tends it again once " + root.string() +
                                " is back";
    if (c.shown_missing) {
      ASSERT_TRUE(eventually([&] { return row(id).missing && logged(missing); }));
      send(msg::TendNow{id});
      step();
      EXPECT_EQ(count(missing), 2u);
      fs::create_directory(root);
    }
    ASSERT_TRUE(watched(root));
    EXPECT_FALSE(row(id).missing);
    // The log keeps 80 entries, which the probes may have filled.
    (*status_->lock())->activity.clear();
    parent.write("Tree/notes.md", "text\n");
    EXPECT_TRUE(eventually([&] { return logged("new: notes.md") && logged(SETTLE_600); }));
  }
}

TEST_F(DaemonTest, AFolderThatComesBackWithFilesIsTendedOnceItSettles) {
  const TempDir& parent = another_dir();
  const fs::path root = real(parent.path()) / "Tree";
  const std::string id = add_tree("Tree", root, Mode::FreeRein);
  start();
  ASSERT_TRUE(eventually([&] { return row(id).missing; }));
  // Restored from a backup: made elsewhere, renamed into place whole.
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    parent.write(std::string("backup/") + name, "%PDF");
  fs::rename(real(parent.path()) / "backup", root);
  ASSERT_TRUE(eventually([&] { return !row(id).missing && row(id).settling; }));
  EXPECT_EQ(count_kind("tended"), 0u);
  clock_->advance(600s);
  ASSERT_TRUE(eventually([&] { return count_kind("tended") == 1; }));
  EXPECT_TRUE(fs::exists(root / "references/a.pdf"));
}

// ---- failures ----

TEST_F(DaemonTest, FailuresAreLoggedInTheirOwnWords) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir_.write(name, "%PDF");
  const std::string id = add_tree("Papers", root_, Mode::AskFirst);
  start();
  send(msg::TendNow{id});
  step();
  const auto proposal = proposal_of(id);
  ASSERT_TRUE(proposal.has_value());

  tovik_core::Receipt outside = tovik_core::Receipt::create(root_, "escape", "2026-12-14T09:05:03Z");
  outside.id = "r-outside";
  outside.tree_id = id;
  outside.actions.push_back({tovik_core::AppliedAction::Moved{"../elsewhere.pdf", "a.pdf"}});
  ASSERT_TRUE(tovik_core::storage::save_receipt(outside).has_value());

  struct Case {
    std::function<void()> act;
    std::string warning;
  };
  const Case cases[] = {
      {[&] {
         // A file where the receipts folder belongs: the pass cannot start.
         fs::remove_all(state_.path() / "receipts");
         state_.write("receipts", "not a folder");
         send(msg::ApplyProposal{proposal->id});
       },
       "could not apply proposal: "},
      {[&] {
         send(msg::Undo{outside.id, std::nullopt});
       },
       "could not undo r-outside: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    c.act();
    step();
    const auto lines = log_.lines();
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.starts_with(c.warning); });
    ASSERT_NE(line, lines.end()) << ::testing::PrintToString(lines);
    // Also an "error" entry of the activity log, in the same words.
    EXPECT_TRUE(logged("error: " + *line)) << ::testing::PrintToString(activity());
  }
  EXPECT_TRUE(dir_.exists("a.pdf"));
}

// ---- stopping ----

TEST_F(DaemonTest, StoppingJoinsTheThreadsAndRefusesFurtherMessages) {
  add_tree("Notes", root_, Mode::AutoTidy);
  start();
  daemon_->stop();
  EXPECT_FALSE(daemon_->inbox().send(msg::Reload{}));
  const std::uint64_t turns = turns_;
  dir_.write("after.md", "text\n");
  daemon_->stop();
  EXPECT_EQ(turns_, turns);
  EXPECT_THAT(activity(), Not(Contains("new: after.md")));
}

}  // namespace
}  // namespace tovik_app_lib::daemon
