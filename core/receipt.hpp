// The record of one change set, the unit of undo.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace tovik_core::receipt {

namespace fs = std::filesystem;

struct AppliedAction {
  struct CreatedDir {
    fs::path path;
    friend bool operator==(const CreatedDir&, const CreatedDir&) = default;
  };
  struct Moved {
    fs::path from;
    fs::path to;
    friend bool operator==(const Moved&, const Moved&) = default;
  };
  struct WroteDoc {
    fs::path path;
    std::optional<std::string> previous;  // the text before the write; none when there was none
    // The SHA-256 (hex) of the text written, so undo can tell a document
    // edited since; none in receipts made before it was kept.
    std::optional<std::string> written_sha256;
    friend bool operator==(const WroteDoc&, const WroteDoc&) = default;
  };
  std::variant<CreatedDir, Moved, WroteDoc> value;

  friend bool operator==(const AppliedAction&, const AppliedAction&) = default;
};

struct Receipt {
  std::string id;
  std::optional<std::string> tree_id;
  fs::path root;
  std::string at;  // RFC 3339 UTC text from the caller; ordered as text
  std::string summary;
  std::vector<AppliedAction> actions;

  // A receipt with a fresh id, no tree and no actions yet.
  static Receipt create(fs::path root, std::string summary, std::string at);

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The receipt's JSON form, pretty-printed as in its file, or on ONE_LINE.
json::Result<std::string> to_json(const Receipt& receipt, bool one_line = false);
json::Result<Receipt> from_json(std::string_view text);

// One action's JSON form, tagged by "op", for records that hold actions;
// its members alone ("op" first) go into an object the caller writes.
void write_action(json::PrettyWriter& w, const AppliedAction& action);
void write_action_members(json::PrettyWriter& w, const AppliedAction& action);
json::Result<AppliedAction> read_action(const json::Value& v);

}  // namespace tovik_core::receipt

namespace tovik_core {
using receipt::AppliedAction;
using receipt::Receipt;
}  // namespace tovik_core
