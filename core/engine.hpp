// Planning: the Tender interface and the rule-based HeuristicTender.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/scan.hpp"
#include "core/types.hpp"

namespace tovik_core::engine {

namespace fs = std::filesystem;

// In the tests, kind-folder filing is High, while lifts and name-family moves are Medium.
enum class Confidence { Low, Medium, High };

// "low", "medium", "high".
std::string_view to_string(Confidence confidence);

// Holds one of five alternatives in value. Defaulted equality compares the active alternative and
// every field, reason text included.
struct PlannedAction {
  struct CreateDir {
    fs::path path;
    std::string reason;
    friend bool operator==(const CreateDir&, const CreateDir&) = default;
  };
  struct Move {
    fs::path from;
    fs::path to;
    std::string reason;
    Confidence confidence;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Rename {
    fs::path from;
    fs::path to;
    std::string reason;
    Confidence confidence;
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  struct Merge {
    std::vector<fs::path> from;
    fs::path to;
    std::string reason;
    Confidence confidence;
    friend bool operator==(const Merge&, const Merge&) = default;
  };
  struct UpdateDoc {
    fs::path path;
    std::string reason;
    Confidence confidence;
    friend bool operator==(const UpdateDoc&, const UpdateDoc&) = default;
  };
  // The active alternative decides what op() returns.
  std::variant<CreateDir, Move, Rename, Merge, UpdateDoc> value;

  // "create-dir", "move", "rename", "merge", "update-doc".
  std::string_view op() const;

  friend bool operator==(const PlannedAction&, const PlannedAction&) = default;
};

// actions run in list order; in the tests a CreateDir precedes the moves into it, and root equals
// the scanned root.
struct Plan {
  fs::path root;
  std::vector<PlannedAction> actions;
  std::string summary;
};

class Tender {
 public:
  virtual ~Tender() = default;
  virtual Plan plan(const scan::Scan& scan, const std::vector<std::string>& preferences,
                    const types::Locks& locks) = 0;
};

class HeuristicTender : public Tender {
 public:
  HeuristicTender() = default;
  explicit HeuristicTender(std::optional<std::chrono::nanoseconds> min_age) : min_age(min_age) {}

  Plan plan(const scan::Scan& scan, const std::vector<std::string>& preferences,
            const types::Locks& locks) override;

  // When set, files changed more recently than this are neither moved nor counted, while a missing
  // or future time holds nothing back. Unset means no age check.
  std::optional<std::chrono::nanoseconds> min_age;
};

}  // namespace tovik_core::engine
