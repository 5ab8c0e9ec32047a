#include "app/change_feed.hpp"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/storage.hpp"

namespace tovik_app_lib {

namespace {

namespace fs = std::filesystem;
using Changes = tovik_core::history::Recent::Changes;

// While a first read of many receipts goes on, the newest fill in this often.
constexpr std::chrono::milliseconds PUBLISH_EVERY{250};
// Until the receipts folder can be watched, it is looked for this often (the
// state folder may be missing too, or not watchable).
constexpr std::chrono::seconds LOOK_AGAIN{2};

bool is_receipt_name(std::string_view name) { return name.ends_with(".json"); }

}  // namespace

ChangeFeed::ChangeFeed()
    : published_{std::make_shared<const std::vector<tovik_core::history::Change>>(), false} {}

ChangeFeed::~ChangeFeed() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reader_.joinable()) reader_.join();
  // Their callbacks reach this object: they go while the object is whole.
  watch_.reset();
  folder_watch_.reset();
}

void ChangeFeed::start(std::shared_ptr<Shell> shell) {
  if (reader_.joinable()) return;
  shell_ = std::move(shell);
  reader_ = std::thread([this] { run(); });
}

ChangeFeed::Snapshot ChangeFeed::snapshot() {
  std::lock_guard lock(mutex_);
  if (!reader_.joinable()) {
    if (recent_.refresh()) published_ = {recent_.known(), recent_.complete()};
  }
  return published_;
}

bool ChangeFeed::publish(tovik_core::history::Recent& recent) {
  Snapshot next{recent.known(), recent.complete()};
  std::lock_guard lock(mutex_);
  const bool same = *next.changes == *published_.changes;
  // With no changes at all, the end of a read shows nowhere.
  const bool told = !same || (next.complete != published_.complete && !next.changes->empty());
  if (same) next.changes = published_.changes;
  published_ = std::move(next);
  return told;
}

void ChangeFeed::run() {
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  const auto tell = [this] { shell_->emit("tovik://changed", nlohmann::ordered_json()); };
  const auto poke = [this] {
    {
      std::lock_guard lock(mutex_);
      poked_ = true;
    }
    wake_.notify_one();
  };
  while (!stopping()) {
    {
      std::lock_guard lock(mutex_);
      poked_ = false;
    }
    // Watched before it is read, so a receipt saved meanwhile is read next
    // time; until the folder exists, the state folder is watched for it.
    if (!watch_) {
      const fs::path receipts = tovik_core::storage::receipts_dir();
      if (auto watcher = tovik_core::watch::watch_entries(receipts, is_receipt_name, poke)) {
        watch_.emplace(std::move(*watcher));
        folder_watch_.reset();
      } else if (!folder_watch_) {
        auto parent = tovik_core::watch::watch_entry(receipts.parent_path(),
                                                     receipts.filename().string(), poke);
        if (parent) folder_watch_.emplace(std::move(*parent));
      }
    }
    auto last = std::chrono::steady_clock::now();
    const auto refreshed = recent_.refresh([&] {
      if (stopping()) return false;
      if (const auto now = std::chrono::steady_clock::now(); now - last >= PUBLISH_EVERY) {
        last = now;
        if (publish(recent_)) tell();
      }
      return true;
    });
    if (!refreshed) spdlog::warn("could not read the receipts: {}", refreshed.error().to_string());
    else if (publish(recent_)) tell();
    // A folder removed takes its watch along: it is looked for again.
    if (tovik_core::files::folder_state(tovik_core::storage::receipts_dir()) !=
        tovik_core::files::FolderState::Folder)
      watch_.reset();

    std::unique_lock lock(mutex_);
    const auto woken = [this] { return poked_ || stopping_; };
    if (watch_)
      wake_.wait(lock, woken);
    else
      wake_.wait_for(lock, LOOK_AGAIN, woken);
  }
}

}  // namespace tovik_app_lib
