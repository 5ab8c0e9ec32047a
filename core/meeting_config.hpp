// A tree's meeting source configuration, as stored in trees.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"

namespace tovik_core::meetings {

// Exactly one kind is held at a time. The defaulted equality compares the active alternative and
// its fields member by member.
struct MeetingSourceKind {
  struct Folder {
    std::filesystem::path dir;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  struct Obsidian {
    std::filesystem::path vault;
    // When set, `open` trims it and, if anything remains, appends it below the vault to form the
    // root to walk.
    std::optional<std::string> subdir;
    friend bool operator==(const Obsidian&, const Obsidian&) = default;
  };
  std::variant<Folder, Obsidian> value;

  friend bool operator==(const MeetingSourceKind&, const MeetingSourceKind&) = default;
};

struct MeetingSourceConfig {
  // Stays true whenever a stored configuration leaves out "enabled".
  bool enabled = true;
  MeetingSourceKind kind;

  friend bool operator==(const MeetingSourceConfig&, const MeetingSourceConfig&) = default;
};

void write_json(json::PrettyWriter& w, const MeetingSourceConfig& config);
json::Result<MeetingSourceConfig> read_meeting_source_config(const json::Value& v);

}  // namespace tovik_core::meetings
