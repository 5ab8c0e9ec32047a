/*
 * Turns receipts and their applied actions into JSON and back. Writing goes through one
 * PrettyWriter sized ahead of time from the receipt's texts; each action becomes an object tagged
 * by "op", whose remaining members depend on the variant it holds. Reading builds a list of
 * fields, each bound by reference to a member of the record being filled, and hands it to
 * json::read_record; actions are first told apart by their "op" tag, and an action's error passes
 * through json::at_end_of before it is returned.
 */
#include "core/receipt.hpp"

#include "core/ids.hpp"

namespace tovik_core::receipt {

namespace {

// Tag names in the order read_action tests them: index 0 is a created folder, 1 a move, and any
// other index is read as a document write.
constexpr std::string_view kOps[] = {"created-dir", "moved", "wrote-doc"};

// A required field that stores a JSON string into TARGET; the closure keeps a reference, so TARGET
// must outlive the reading.
json::Field path_field(std::string_view key, fs::path& target) {
  return {key, true, [&target](const json::Value& v) -> json::Result<void> {
            target = TOVIK_TRY(json::read_string(v));
            return {};
          }};
}

json::Field string_field(std::string_view key, std::string& target) {
  return {key, true, [&target](const json::Value& v) -> json::Result<void> {
            target = TOVIK_TRY(json::read_string(v));
            return {};
          }};
}

json::Field optional_string_field(std::string_view key, std::optional<std::string>& target) {
  // Not required; a JSON null resets TARGET, and anything else must read as a string.
  return {key, false, [&target](const json::Value& v) -> json::Result<void> {
            if (v.is_null())
              target.reset();
            else
              target = TOVIK_TRY(json::read_string(v));
            return {};
          }};
}

// A little more than the receipt's text takes unescaped: its texts, and
// for each action its paths with the keys and indentation around them.
std::size_t expected_size(const Receipt& receipt) {
  // A fixed 256 covers the receipt's keys and punctuation; for example a 36-character id, a 5-byte
  // root, a 20-byte time and a 1-byte summary with one move of two 10-byte paths reserve
  // 256+36+5+20+1+96+20 = 434 bytes.
  std::size_t bytes = 256 + receipt.id.size() + receipt.root.native().size() + receipt.at.size() +
                      receipt.summary.size();
  for (const auto& action : receipt.actions) {
    bytes += 96;
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, AppliedAction::CreatedDir>) {
            bytes += a.path.native().size();
          } else if constexpr (std::is_same_v<T, AppliedAction::Moved>) {
            bytes += a.from.native().size() + a.to.native().size();
          } else {
            // A document entry gets a second 96 for its extra keys, and its previous text counts
            // at unescaped length.
            bytes += a.path.native().size() + (a.previous ? a.previous->size() : 0) + 96;
          }
        },
        action.value);
  }
  return bytes;
}

}  // namespace

void write_action(json::PrettyWriter& w, const AppliedAction& action) {
  w.begin_object();
  write_action_members(w, action);
  w.end_object();
}

void write_action_members(json::PrettyWriter& w, const AppliedAction& action) {
  w.key("op");
  // "op" is written first, then the variant's keys in a fixed order; "previous" is written whether
  // present or not.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AppliedAction::CreatedDir>) {
          w.string("created-dir");
          w.key("path");
          w.path(a.path.native());
        } else if constexpr (std::is_same_v<T, AppliedAction::Moved>) {
          w.string("moved");
          w.key("from");
          w.path(a.from.native());
          w.key("to");
          w.path(a.to.native());
        } else {
          w.string("wrote-doc");
          w.key("path");
          w.path(a.path.native());
          w.key("previous");
          w.optional_string(a.previous);
          // Left out when absent, so older receipts are written back as they were.
          if (a.written_sha256) {
            w.key("written_sha256");
            w.string(*a.written_sha256);
          }
        }
      },
      action.value);
}

json::Result<AppliedAction> read_action(const json::Value& v) {
  // Anything but an object fails at once with a type error.
  if (!v.is_object())
    return std::unexpected(json::invalid_type(v, "internally tagged enum AppliedAction"));
  auto read = [&]() -> json::Result<AppliedAction> {
    const std::size_t op = TOVIK_TRY(json::read_tag(v, "op", kOps));
    if (op == 0) {
      AppliedAction::CreatedDir a;
      TOVIK_TRY_VOID(json::read_record(v, "struct variant AppliedAction::CreatedDir",
                                       {path_field("path", a.path)}, "op"));
      return AppliedAction{a};
    }
    if (op == 1) {
      AppliedAction::Moved a;
      TOVIK_TRY_VOID(json::read_record(v, "struct variant AppliedAction::Moved",
                                       {path_field("from", a.from), path_field("to", a.to)}, "op"));
      return AppliedAction{a};
    }
    // Any tag index past 1 falls through to a document write.
    AppliedAction::WroteDoc a;
    TOVIK_TRY_VOID(json::read_record(
        v, "struct variant AppliedAction::WroteDoc",
        {path_field("path", a.path), optional_string_field("previous", a.previous),
         optional_string_field("written_sha256", a.written_sha256)},
        "op"));
    return AppliedAction{a};
  };
  // The reading runs in a lambda so that every error, from the tag or from a field, is wrapped by
  // at_end_of in one place.
  auto action = read();
  if (!action) return std::unexpected(json::at_end_of(v, action.error()));
  return action;
}

Receipt Receipt::create(fs::path root, std::string summary, std::string at) {
  Receipt r;
  // The id is a fresh version 4 UUID; tree_id stays unset and the action list empty.
  r.id = ids::new_uuid_v4();
  r.root = std::move(root);
  r.summary = std::move(summary);
  r.at = std::move(at);
  return r;
}

json::Result<std::string> to_json(const Receipt& receipt, bool one_line) {
  json::PrettyWriter w(one_line);
  // Reserving the estimate up front spares the writer's buffer repeated growth on large receipts.
  w.reserve(expected_size(receipt));
  w.begin_object();
  w.key("id");
  w.string(receipt.id);
  w.key("tree_id");
  // tree_id is written whether set or not.
  w.optional_string(receipt.tree_id);
  w.key("root");
  w.path(receipt.root.native());
  w.key("at");
  w.string(receipt.at);
  w.key("summary");
  w.string(receipt.summary);
  w.key("actions");
  w.begin_array();
  for (const auto& action : receipt.actions) write_action(w, action);
  w.end_array();
  w.end_object();
  // finish takes the writer as an rvalue, so it is the last call made on w.
  return std::move(w).finish();
}

json::Result<Receipt> from_json(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) -> json::Result<Receipt> {
    Receipt r;
    TOVIK_TRY_VOID(
        json::read_record(v, "struct Receipt",
                          {string_field("id", r.id),
                           optional_string_field("tree_id", r.tree_id),
                           path_field("root", r.root),
                           string_field("at", r.at),
                           string_field("summary", r.summary),
                           {"actions", true, [&r](const json::Value& list) -> json::Result<void> {
                              if (!list.is_array())
                                return std::unexpected(json::invalid_type(list, "a sequence"));
                              // Cleared before filling, so the list holds only this document's
                              // actions.
                              r.actions.clear();
                              for (const auto& item : list.items)
                                r.actions.push_back(TOVIK_TRY(read_action(item)));
                              return {};
                            }}}));
    return r;
  });
}

}  // namespace tovik_core::receipt
