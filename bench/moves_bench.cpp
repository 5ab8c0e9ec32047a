// Carrying a plan's moves out, against a replay of its own receipt with plain
// mkdir and rename on an identical tree, in the same run:
//  1. apply_moves through the built tovik-mcp, the first call of a fresh
//     server (scan, plan, moves, documents and receipt; goal: within 2x of
//     the replay at 100,000 files);
//  2. the core's pass alone on a plan made beforehand: the moves with their
//     journal, and the receipt's own writing.
// TOVIK_BENCH_QUICK=1 uses 5,000 files. Nothing is asserted about time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "bench/bench_support.hpp"
#include "core/apply.hpp"
#include "core/engine.hpp"
#include "core/scan.hpp"
#include "core/storage.hpp"
#include "core/store.hpp"
#include "core/test_support.hpp"

namespace {

using namespace tovik_bench;
using tovik_core::AppliedAction;
using tovik_core::Receipt;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

// Loose files at the root and in a hundredth as many folders, as a tree
// that has not been tidied yet looks.
void lay_out(const fs::path& root, int files) {
  build_tree(root, std::max(1, files / 100), files);
}

tovik_core::Tree save_tree(const fs::path& root) {
  tovik_core::Store store;
  auto tree = tovik_core::Tree::create("moves", root);
  tree.id = "moves";
  tree.mode = tovik_core::Mode::FreeRein;
  store.trees.push_back(tree);
  if (!store.save()) std::exit(1);
  return tree;
}

// Leaves nothing to write back before a contender starts. sync() may return
// while the file system is still finishing its last journal commit, and
// the first fdatasync after it waits for that: the one made here, on a
// scratch file in FOLDER, not the contender's first.
void settle_disk(const fs::path& folder) {
  ::sync();
  const fs::path scratch = folder / "settle";
  const int fd = ::open(scratch.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, "settled\n", 8) != 8 || ::fdatasync(fd) != 0) {
    std::perror("settling the disk");
    std::exit(1);
  }
  ::close(fd);
}

// Seconds a plain replay of RECEIPT's folders and moves takes inside ROOT:
// mkdir for each folder it made or a move needs (each once), rename for
// each move. The disk is settled through SCRATCH first.
double replay(const Receipt& receipt, const fs::path& root, const fs::path& scratch) {
  std::set<fs::path> made;
  const auto make = [&](const fs::path& rel) {
    fs::path at;
    for (const auto& part : rel) {
      at /= part;
      if (made.insert(at).second) (void)::mkdir((root / at).c_str(), 0777);
    }
  };
  settle_disk(scratch);
  const auto start = Clock::now();
  for (const auto& action : receipt.actions) {
    if (const auto* dir = std::get_if<AppliedAction::CreatedDir>(&action.value)) {
      make(dir->path);
    } else if (const auto* moved = std::get_if<AppliedAction::Moved>(&action.value)) {
      make(moved->to.parent_path());
      if (::rename((root / moved->from).c_str(), (root / moved->to).c_str()) != 0) {
        std::perror(("replay of " + moved->from.native()).c_str());
        std::exit(1);
      }
    }
  }
  return seconds_since(start);
}

std::size_t moves_in(const Receipt& receipt) {
  std::size_t n = 0;
  for (const auto& action : receipt.actions)
    n += std::holds_alternative<AppliedAction::Moved>(action.value);
  return n;
}

std::string receipt_id_of(const std::string& reply) {
  const std::string key = R"("receipt_id":")";
  const auto at = reply.find(key);
  if (at == std::string::npos) std::exit(1);
  const auto start = at + key.size();
  return reply.substr(start, reply.find('"', start) - start);
}

void through_the_server(const std::string& server, int files) {
  TempDir state, tree, copy;
  ScopedEnv state_env("TOVIK_STATE_DIR", state.path().string());
  lay_out(tree.path(), files);
  lay_out(copy.path(), files);
  save_tree(tree.path());

  Child child(server);
  child.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  settle_disk(state.path());
  const auto start = Clock::now();
  const std::string reply = child.call("apply_moves", R"({"tree":"moves"})");
  const double apply_secs = seconds_since(start);
  const auto receipt = tovik_core::storage::load_receipt(receipt_id_of(reply));
  if (!receipt) std::exit(1);
  const double replay_secs = replay(*receipt, copy.path(), state.path());
  std::printf("apply_moves, %7zu moves: %7.3f s   replay %7.3f s   ratio %5.2fx   %s\n",
              moves_in(*receipt), apply_secs, replay_secs, apply_secs / replay_secs,
              "(goal: within 2x at 100,000 files)");
}

void core_pass(int files) {
  TempDir state, tree, copy;
  ScopedEnv state_env("TOVIK_STATE_DIR", state.path().string());
  lay_out(tree.path(), files);
  lay_out(copy.path(), files);
  const auto stored = save_tree(tree.path());
  const auto plan =
      tovik_core::engine::HeuristicTender().plan(tovik_core::scan::scan(tree.path()), {}, {});
  const tovik_core::apply::ActionRefs all(plan.actions.begin(), plan.actions.end());

  settle_disk(state.path());
  const auto start = Clock::now();
  auto receipt = Receipt::create(tree.path(), plan.summary, "2026-01-01T00:00:00Z");
  receipt.tree_id = stored.id;
  const auto pass = tovik_core::apply::run_pass(std::move(receipt), all, {});
  if (pass.error || !tovik_core::storage::save_receipt(pass.receipt)) std::exit(1);
  const double pass_secs = seconds_since(start);
  const double replay_secs = replay(pass.receipt, copy.path(), state.path());
  std::printf("core pass,   %7zu moves: %7.3f s   replay %7.3f s   ratio %5.2fx\n",
              moves_in(pass.receipt), pass_secs, replay_secs, pass_secs / replay_secs);
}

}  // namespace

int main() {
  const bool quick = quick_mode();
  const std::string server = server_path();
  ScopedEnv token_env("TOVIK_SESSION_TOKEN", std::nullopt);
  const int files = quick ? 5'000 : 100'000;
  std::printf("moves_bench%s, %d files, through %s\n", quick ? " (quick)" : "", files,
              server.c_str());
  through_the_server(server, files);
  core_pass(files);
  return 0;
}
