// Fixtures for tests: a temporary folder on disk that is removed afterwards,
// with helpers to lay out a tree, and scoped environment variables.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/engine.hpp"
#include "core/receipt.hpp"

namespace tovik_core::testing {

// The longest a test waits for what another thread or program does before
// it fails: generous, since a loaded machine may take seconds where a quiet
// one takes milliseconds. A passing test never waits this long.
inline constexpr std::chrono::seconds PATIENCE{60};

// Receipt entries, briefly.
inline AppliedAction created(const char* path) {
  return {AppliedAction::CreatedDir{path}};
}
inline AppliedAction moved(const char* from, const char* to) {
  return {AppliedAction::Moved{from, to}};
}
inline AppliedAction wrote(const char* path, std::optional<std::string> previous) {
  return {AppliedAction::WroteDoc{path, std::move(previous)}};
}

// Planned actions, briefly, with a reason of no interest.
inline engine::PlannedAction create_dir(const char* path) {
  return {engine::PlannedAction::CreateDir{path, "r"}};
}
inline engine::PlannedAction move(const char* from, const char* to,
                                  engine::Confidence confidence = engine::Confidence::High) {
  return {engine::PlannedAction::Move{from, to, "r", confidence}};
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovik-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes CONTENT to REL (creating its folders) and returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel,
                              std::string_view content = "") const {
    const auto full = path_ / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  std::filesystem::path mkdir(const std::filesystem::path& rel) const {
    const auto full = path_ / rel;
    std::filesystem::create_directories(full);
    return full;
  }
  std::string read(const std::filesystem::path& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::filesystem::path& rel) const {
    std::error_code ec;
    return std::filesystem::symlink_status(path_ / rel, ec).type() !=
           std::filesystem::file_type::not_found;
  }

 private:
  std::filesystem::path path_;
};

// Every entry under ROOT: a file's content, "<dir>" for a folder, "-> target"
// for a symbolic link.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The entries directly in FOLDER, without reading them: a folder as
// "<dir>", anything else by its kind, size and modification time. Enough to
// tell that nothing was written into a folder a test does not own, as "/",
// whatever was there before.
inline std::map<std::string, std::string> top_listing(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::error_code error;
    const auto status = e.symlink_status(error);
    if (fs::is_directory(status)) {
      out[e.path().filename().string()] = "<dir>";
      continue;
    }
    const auto size = fs::is_regular_file(status) ? e.file_size(error) : 0;
    const auto time = e.last_write_time(error).time_since_epoch().count();
    out[e.path().filename().string()] = std::to_string(static_cast<int>(status.type())) + " " +
                                        std::to_string(size) + " " + std::to_string(time);
  }
  return out;
}

// A second thread that, until destroyed, swaps the folder FOLDER for a
// symbolic link to TARGET and back, over and over: the hostile neighbour of
// a synced folder.
class LinkSwapper {
 public:
  LinkSwapper(const std::filesystem::path& folder, const std::filesystem::path& target)
      : thread_([this, folder = folder.string(), target = target.string()] {
          const std::string aside = folder + ".real";
          while (!stop_) {
            if (::rename(folder.c_str(), aside.c_str()) != 0) continue;
            if (::symlink(target.c_str(), folder.c_str()) == 0) ::unlink(folder.c_str());
            ::rename(aside.c_str(), folder.c_str());
          }
        }) {}
  ~LinkSwapper() {
    stop_ = true;
    thread_.join();
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sets (or, with none, unsets) an environment variable for the life of the
// object and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tovik_core::testing
