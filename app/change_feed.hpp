// The changes on disk as the panel lists them, read on a thread of its own:
// the command thread only ever takes the list last read, so neither start-up
// nor a refresh of the panel waits on the receipts, however many or large.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/shell.hpp"
#include "core/history.hpp"
#include "core/watch.hpp"

namespace tovik_app_lib {

class ChangeFeed {
 public:
  struct Snapshot {
    tovik_core::history::Recent::Changes changes;  // never null
    bool complete = false;  // false while older receipts are still being read
  };

  ChangeFeed();
  ~ChangeFeed();  // stops the reader and waits for it
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Reads at once, and again whenever a receipt file arrives, changes or
  // goes (the receipts folder is watched from the moment it exists); each
  // time the list changes, SHELL gets "tovik://changed". Once only.
  void start(std::shared_ptr<Shell> shell);

  // The list last read. Before start() (the commands' tests) it is read here
  // and now.
  Snapshot snapshot();

 private:
  void run();
  // Publishes what RECENT knows; true when that changed the list.
  bool publish(tovik_core::history::Recent& recent);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool poked_ = false;
  bool stopping_ = false;
  Snapshot published_;
  // Read by the reader thread alone once it runs; before that, by snapshot().
  tovik_core::history::Recent recent_;
  std::shared_ptr<Shell> shell_;
  std::optional<tovik_core::watch::Watch> watch_;         // of the receipts folder
  std::optional<tovik_core::watch::Watch> folder_watch_;  // of the state folder, until then
  std::thread reader_;
};

}  // namespace tovik_app_lib
