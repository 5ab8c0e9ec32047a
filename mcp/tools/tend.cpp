/*
 * Backs four tools that reorganize files: propose_reorg, and tend without apply, preview a plan,
 * while apply_moves, tend with apply, and organize carry one out and save a receipt so the pass
 * can be undone. For a tree, look_at scans the root once and plans from that scan, and tree_docs
 * reads the documents to rewrite from the same scan. Previews are streamed through Preview, whose
 * text and structured halves are written piece by piece from the plan. Passes go through
 * carry_out, which builds a receipt, runs the chosen actions and, on failure, saves what was done
 * before reporting it; tend also holds the undo record while its pass runs.
 */
#include "mcp/tools/tend.hpp"

#include "core/apply.hpp"
#include "core/contract.hpp"
#include "core/scan.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"
#include "core/undone.hpp"
#include "llm/planning.hpp"

namespace tovik_mcp::tools::tend {

namespace fs = std::filesystem;
using tovik_core::engine::Plan;
using tovik_core::engine::PlannedAction;

namespace {

// Lossy text for a path, used wherever bytes that are not UTF-8 must still become a string.
std::string path_text(const fs::path& path) {
  return tovik_core::text::lossy(path);
}

struct Counts {
  std::size_t moved = 0, folders_made = 0, docs_refreshed = 0;
};

// Tallies a receipt's actions by kind; an applied action of any other kind adds to no field.
Counts count(const tovik_core::Receipt& receipt) {
  Counts counts;
  for (const auto& action : receipt.actions) {
    const auto& value = action.value;
    if (std::holds_alternative<tovik_core::AppliedAction::Moved>(value)) ++counts.moved;
    if (std::holds_alternative<tovik_core::AppliedAction::CreatedDir>(value)) ++counts.folders_made;
    if (std::holds_alternative<tovik_core::AppliedAction::WroteDoc>(value)) ++counts.docs_refreshed;
  }
  return counts;
}

// Example: two moves and one doc give "moved 2 files and brought one doc current. you can undo
// this whenever you like."
std::string undo_text(const tovik_core::Receipt& receipt) {
  const Counts c = count(receipt);
  return summary_text(c.moved, c.folders_made, c.docs_refreshed) +
         ". you can undo this whenever you like.";
}

// A path as the previews write it: its own bytes when they are UTF-8.
template <typename Emit>
void emit_path(const fs::path& path, Emit&& emit) {
  // Valid UTF-8 goes out as its own bytes, so previews match the names on disk; anything else is
  // converted lossily.
  if (tovik_core::text::is_valid_utf8(path.native()))
    emit(path.native());
  else
    emit(path_text(path));
}

// The preview text, piece by piece. Every piece that is not fixed text is
// set between pieces of ASCII, so a text written in pieces reads as the
// whole text would.
template <typename Emit>
void emit_plan_lines(const Plan& plan, const std::vector<std::string>& docs, Emit&& emit) {
  // An empty plan prints the tidy line, yet the docs list below is still added when DOCS is not
  // empty.
  if (plan.actions.empty()) {
    emit("nothing to move. it looks tidy already.");
  } else {
    emit(plan.summary);
    emit("\n");
    // Example: a Move of notes/a.md into plans with reason "same topic" adds "\n- move notes/a.md
    // into plans (same topic)".
    for (const auto& action : plan.actions) {
      emit("\n- ");
      std::visit(
          [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, PlannedAction::CreateDir>) {
              emit("make the folder ");
              emit_path(a.path, emit);
            } else if constexpr (std::is_same_v<A, PlannedAction::Move>) {
              emit("move ");
              emit_path(a.from, emit);
              emit(" into ");
              emit_path(a.to, emit);
            } else if constexpr (std::is_same_v<A, PlannedAction::Rename>) {
              emit("rename ");
              emit_path(a.from, emit);
              emit(" to ");
              emit_path(a.to, emit);
            } else if constexpr (std::is_same_v<A, PlannedAction::Merge>) {
              // A merge shows how many sources it gathers, not their paths.
              emit("gather ");
              emit(std::to_string(a.from.size()));
              emit(" into ");
              emit_path(a.to, emit);
            } else {
              // Any alternative not named above takes this branch, worded as a document update.
              emit("bring ");
              emit_path(a.path, emit);
              emit(" current");
            }
            emit(" (");
            emit(a.reason);
            emit(")");
          },
          action.value);
    }
  }
  if (!docs.empty()) {
    emit("\n\nthese docs would be brought current:");
    for (const auto& doc : docs) {
      emit("\n- ");
      emit(doc);
    }
  }
}

// A preview, written into the reply from the plan itself: the text and the
// structured value of a million moves never exist whole.
class Preview final : public StreamedOutput {
 public:
  // DOCS: the documents a pass would rewrite, none for a folder that is no
  // tree. SHOWS_APPLIED: whether the value says "applied": false.
  Preview(Plan plan, std::optional<std::vector<std::string>> docs, bool shows_applied)
      : plan_(std::move(plan)), docs_(std::move(docs)), shows_applied_(shows_applied) {}

  void write_text(compact::Writer& out) const override {
    // The static empty vector lets a preview with no docs take the same call, and outlives every
    // stream.
    static const std::vector<std::string> none;
    emit_plan_lines(plan_, docs_ ? *docs_ : none,
                    [&out](std::string_view piece) { out.string_part(piece); });
  }

  // Keys in byte order: actions, applied, doc_writes, is_empty, summary.
  void write_structured(compact::Writer& out) const override {
    // Fixed syntax goes through raw() and values through string(). Example for organize's preview
    // of an empty plan: {"actions":[],"applied":false,"is_empty":true,"summary":...}; "doc_writes"
    // appears only when docs are present.
    out.raw(R"({"actions":[)");
    bool first = true;
    for (const auto& action : plan_.actions) {
      // A comma precedes every action but the first.
      if (!first) out.raw(",");
      first = false;
      action_json(out, action);
    }
    out.raw("]");
    if (shows_applied_) out.raw(R"(,"applied":false)");
    if (docs_) {
      out.raw(R"(,"doc_writes":[)");
      for (std::size_t i = 0; i < docs_->size(); ++i) {
        if (i > 0) out.raw(",");
        out.string((*docs_)[i]);
      }
      out.raw("]");
    }
    out.raw(R"(,"is_empty":)").raw(plan_.actions.empty() ? "true" : "false");
    out.raw(R"(,"summary":)").string(plan_.summary).raw("}");
  }

 private:
  // Owned by value, so the shared Preview can be written after the handler that made it returns.
  Plan plan_;
  std::optional<std::vector<std::string>> docs_;
  bool shows_applied_;
};

// One walk of the tree serves both its plan and its documents.
struct Look {
  tovik_core::scan::Scan scan;
  Plan plan;
};

Look look_at(const tovik_core::Tree& tree) {
  // The scan is kept beside the plan so tree_docs can reuse it instead of walking the tree again.
  Look look{tovik_core::scan::scan(tree.root), {}};
  // The plan uses the tree's own preferences and locks.
  look.plan = tovik_core::plan_scan_auto(look.scan, tree.preferences, tree.locks, std::nullopt);
  return look;
}

std::expected<std::vector<std::string>, std::string> tree_docs(const tovik_core::Tree& tree,
                                                               const Look& look) {
  auto docs = doc_writes(tree.root, look.scan, tree.linked);
  // The error is turned into a sentence the tool returns as it stands.
  if (!docs)
    return std::unexpected("tovik could not read the tree's docs: " + docs.error().to_string());
  return std::move(*docs);
}

// The mode argument, or FALLBACK when it is absent or blank.
std::expected<tovik_core::Mode, std::string> read_mode(const Json& arguments,
                                                       tovik_core::Mode fallback) {
  const auto text = optional_str(arguments, "mode");
  if (!text) return fallback;
  // A present value that names no mode fails with parse_mode's message rather than falling back.
  return parse_mode(*text);
}

// Whatever a failed pass changed is recorded, so it can be undone, and the
// reply says what was moved; a pass that moved nothing fails with FAILURE.
std::string failed_pass(const tovik_core::Receipt& done, const tovik_core::TovikError& error,
                        std::string_view failure) {
  // Stays empty unless the receipt could not be saved, then holds the note appended to either
  // message.
  std::string kept;
  // Only a pass that did something saves a receipt, since an empty one has nothing to undo.
  if (!done.actions.empty()) {
    if (auto saved = tovik_core::storage::save_receipt(done); !saved)
      kept = ". tovik could not record what it did: " + saved.error().to_string();
  }
  const std::size_t moved = count(done).moved;
  // Only moved files choose the wording: a pass that made folders but moved no file still reports
  // with FAILURE, though its receipt was saved. Example: three moves then an error give "tovik
  // gathered 3 files, then could not finish: ...".
  if (moved == 0) return std::string(failure) + error.to_string() + kept;
  const std::string files = moved == 1 ? "one file" : std::to_string(moved) + " files";
  return "tovik gathered " + files + ", then could not finish: " + error.to_string() + kept;
}

// Carries the chosen actions out (with the tree's documents when TREE is
// given) and returns the receipt. No move happens unless its receipt can be
// written.
std::expected<tovik_core::Receipt, std::string> carry_out(
    const fs::path& root, const tovik_core::apply::ActionRefs& chosen, const Plan& plan,
    const tovik_core::Tree* tree, std::string_view failure) {
  // The receipt starts from the root, the plan's summary and the current time; only a tree sets
  // tree_id, so organize's receipts carry none.
  auto receipt = tovik_core::Receipt::create(root, plan.summary, now_rfc3339());
  if (tree) receipt.tree_id = tree->id;
  // A plain folder runs with an empty set of locks and no linked resources.
  auto pass = tree ? tovik_core::apply::run_pass(std::move(receipt), chosen, tree->locks,
                                                 tree->linked)
                   : tovik_core::apply::run_pass(std::move(receipt), chosen, {});
  // On failure the partial receipt goes to failed_pass; on success the receipt comes back unsaved,
  // so every caller must record it.
  if (pass.error) return std::unexpected(failed_pass(pass.receipt, *pass.error, failure));
  return std::move(pass.receipt);
}

std::expected<tovik_core::Receipt, std::string> pass(const tovik_core::Tree& tree,
                                                     const Plan& plan, tovik_core::Mode mode,
                                                     std::string_view failure) {
  // Runs whatever select_for_mode picks, with no undo hold; apply_moves takes this path, tend does
  // not.
  return carry_out(tree.root, tovik_core::apply::select_for_mode(plan, mode), plan, &tree,
                   failure);
}

// What tending TREE by MODE carries out of PLAN: never a move the user
// undid while its file stays as the undo left it, nor the rest of its
// group. Kept held while the pass runs, so an undo in the desktop program
// cannot put a file back under its hands.
struct Choice {
  // Present only when the hold could be taken; tend resets it right after its pass.
  std::optional<tovik_core::undone::Held> held;
  tovik_core::apply::ActionRefs now;
  // Counts held-back actions other than folder creations, so the note names moves only.
  std::size_t moves_held = 0;
  std::string note;  // what the answer adds: the held moves, a record set aside
};

Choice tending_choice(const tovik_core::Tree& tree, const Plan& plan, tovik_core::Mode mode) {
  Choice choice;
  tovik_core::undone::Reader reader;
  auto held = reader.hold();
  // When no hold can be taken, the current record is read instead and the pass goes ahead unheld.
  const auto& record = held ? held->record() : reader.current();
  if (held && held->set_aside())
    choice.note += " " + tovik_core::undone::set_aside_text(*held->set_aside()) + ".";
  // Splits the actions chosen for MODE into those to run now and those the record shows the user
  // undid. Example: two undone moves held back give the note " left 2 moves alone because the user
  // undid them; ...".
  auto split = tovik_core::undone::hold_back(
      tree.root, tovik_core::apply::select_for_mode(plan, mode), record);
  for (const PlannedAction& action : split.held)
    if (!std::holds_alternative<PlannedAction::CreateDir>(action.value)) ++choice.moves_held;
  if (choice.moves_held > 0)
    choice.note += " left " +
                   (choice.moves_held == 1 ? std::string("one move")
                                           : std::to_string(choice.moves_held) + " moves") +
                   " alone because the user undid them; apply_moves or the proposal in the "
                   "tovik panel carries them out on request.";
  choice.now = std::move(split.now);
  // Moving the hold into the Choice keeps it taken after this returns.
  if (held) choice.held = std::move(*held);
  return choice;
}

std::expected<void, std::string> record(const tovik_core::Receipt& receipt,
                                        std::string_view failure) {
  // or_fail puts FAILURE in front of a storage error's text.
  return or_fail(failure, tovik_core::storage::save_receipt(receipt));
}

ToolResult propose_reorg(const Json& arguments) {
  const auto query = TOVIK_TRY(required_str(arguments, "tree"));
  const auto store = TOVIK_TRY(load_store());
  const auto* tree = TOVIK_TRY(resolve_tree(store, query));
  Look look = look_at(*tree);
  auto docs = TOVIK_TRY(tree_docs(*tree, look));
  // false: propose_reorg's value carries no "applied" key.
  return preview(std::move(look.plan), std::move(docs), false);
}

ToolResult apply_moves(const Json& arguments) {
  const auto query = TOVIK_TRY(required_str(arguments, "tree"));
  const auto mode = TOVIK_TRY(read_mode(arguments, tovik_core::Mode::FreeRein));
  const auto store = TOVIK_TRY(load_store());
  const auto* tree = TOVIK_TRY(resolve_tree(store, query));
  // The plan comes from a fresh scan, not from any earlier preview.
  const Plan plan = look_at(*tree).plan;
  const auto receipt = TOVIK_TRY(pass(*tree, plan, mode, "tovik could not gather the files: "));
  // Saved even when nothing was done, unlike tend.
  TOVIK_TRY_VOID(record(receipt, "tovik gathered the files but could not record the pass: "));

  // The wording follows whether the plan had actions, not what the receipt recorded.
  std::string text =
      plan.actions.empty()
          ? "nothing needed moving, and the tree's docs are current. it was already tidy."
          : undo_text(receipt);
  return ToolOutput::create(std::move(text), applied_json(receipt));
}

ToolResult tend(const Json& arguments) {
  const auto query = TOVIK_TRY(required_str(arguments, "tree"));
  const bool apply = read_flag(arguments, "apply");
  const auto store = TOVIK_TRY(load_store());
  const auto* tree = TOVIK_TRY(resolve_tree(store, query));
  Look look = look_at(*tree);

  // Without apply, tend previews like propose_reorg, but its value says "applied": false.
  if (!apply) {
    auto docs = TOVIK_TRY(tree_docs(*tree, look));
    return preview(std::move(look.plan), std::move(docs), true);
  }

  // The mode defaults to the tree's own setting, and is read only when applying.
  const auto mode = TOVIK_TRY(read_mode(arguments, tree->mode));
  Choice choice = tending_choice(*tree, look.plan, mode);
  const auto receipt = TOVIK_TRY(
      carry_out(tree->root, choice.now, look.plan, tree, "tovik could not tend the tree: "));
  // The hold is dropped once the files have moved, before the receipt is saved, so undo waits only
  // for the pass itself.
  choice.held.reset();
  // Adds "held_back" to either reply only when at least one move was held back.
  const auto held_back = [&choice](Json result) {
    if (choice.moves_held > 0) result["held_back"] = choice.moves_held;
    return result;
  };
  if (receipt.actions.empty()) {
    // Nothing changed, so no receipt is saved: there is nothing to undo.
    Json result = applied_json(receipt);
    // These override applied_json's receipt id and "reversible": true, since nothing was saved.
    result["receipt_id"] = nullptr;
    result["reversible"] = false;
    return ToolOutput::create("already tidy, and the context is current." + choice.note,
                              held_back(std::move(result)));
  }
  TOVIK_TRY_VOID(record(receipt, "tovik tended the tree but could not record the pass: "));
  return ToolOutput::create(undo_text(receipt) + choice.note, held_back(applied_json(receipt)));
}

ToolResult organize(const Json& arguments) {
  const auto given = TOVIK_TRY(required_str(arguments, "folder"));
  const bool apply = read_flag(arguments, "apply");

  // The folder is resolved first, so a bad path fails with the text the user gave.
  const auto canonical = canonical_path(given);
  if (!canonical)
    return std::unexpected("tovik could not find the folder " + given + ": " +
                           canonical.error().to_string());
  const fs::path& folder = *canonical;
  // Planned with no preferences and no locks, since the folder need not be a tree.
  auto planned = tovik_core::plan_folder_auto(folder, {}, {}, std::nullopt);
  if (!planned)
    return std::unexpected("tovik could not look at the folder: " + planned.error().to_string());
  const Plan& plan = *planned;

  // No docs, so this preview's value has no "doc_writes" key.
  if (!apply) return preview(std::move(*planned), std::nullopt, true);

  // organize defaults to auto-tidy, where apply_moves defaults to free-rein.
  const auto mode = TOVIK_TRY(read_mode(arguments, tovik_core::Mode::AutoTidy));
  const auto chosen = tovik_core::apply::select_for_mode(plan, mode);
  // When nothing is chosen, no pass runs and nothing is saved; the reply tells apart a tidy
  // folder, ask-first holding everything, and a plan with nothing sure enough.
  if (chosen.empty()) {
    if (plan.actions.empty())
      return ToolOutput::create("nothing to apply. the folder is already tidy.", std::nullopt);
    if (mode == tovik_core::Mode::AskFirst)
      return ToolOutput::create(
          "ask-first holds everything for you to look over. run again with free-rein to gather "
          "what the preview "
          "showed.",
          std::nullopt);
    return ToolOutput::create(
        "nothing here was sure enough to gather on its own. free-rein gathers everything the "
        "preview showed.",
        std::nullopt);
  }

  // No tree: no tree id, no locks and no linked resources.
  const auto receipt = TOVIK_TRY(
      carry_out(folder, chosen, plan, nullptr, "tovik could not gather the files: "));
  TOVIK_TRY_VOID(record(receipt, "tovik gathered the files but could not record the pass: "));
  return ToolOutput::create(undo_text(receipt), applied_json(receipt));
}

Json mode_property(std::string_view description) {
  Json mode = property("string", description);
  // Limits mode in the schema to the three names parse_mode's message offers.
  mode["enum"] = {"ask-first", "auto-tidy", "free-rein"};
  return mode;
}

}  // namespace

// Each schema requires only "tree" or "folder"; mode and apply are optional.
std::vector<ToolDef> definitions() {
  return {
      {"propose_reorg",
       "look at a tree and describe where things would go, without moving anything. a read-only "
       "preview: the "
       "proposed moves and renames, why, and which of the tree's own docs would be brought "
       "current. run "
       "apply_moves to gather them, or tend to do both at once.",
       input_schema(
           {{"tree", property("string", "which tree to look at, by id, name, or folder path.")}},
           {"tree"})},
      {"apply_moves",
       "gather a tree's files into place, applying the plan you just saw from propose_reorg, and "
       "bring the tree's "
       "docs current. every change is reversible. mode decides how much is applied; the default "
       "applies the "
       "whole plan.",
       input_schema(
           {{"tree", property("string", "which tree to tidy, by id, name, or folder path.")},
            {"mode",
             mode_property("how much to apply: ask-first (nothing), auto-tidy (only the sure "
                           "moves), or free-rein (the whole plan). defaults to free-rein.")}},
           {"tree"})},
      {"tend",
       "tend a tree: see what would move and which docs would refresh, and optionally gather them "
       "in one pass. "
       "defaults to a preview; set apply to true to carry it out, reversibly. for a preview only, "
       "propose_reorg "
       "does the same look.",
       input_schema(
           {{"tree", property("string", "which tree to tend, by id, name, or folder path.")},
            {"apply",
             property("boolean", "false (the default) previews; true carries the pass out.")},
            {"mode",
             mode_property("how much to apply when apply is true. defaults to the tree's own "
                           "setting.")}},
           {"tree"})},
      {"organize",
       "a one-off tidy of any folder, whether or not it is a tree in tovik. previews by default; "
       "set apply to "
       "true to gather the files, reversibly. tovik never deletes and never overwrites.",
       input_schema(
           {{"folder", property("string", "the folder to tidy, by path.")},
            {"apply",
             property("boolean", "false (the default) previews; true carries the tidy out.")},
            {"mode", mode_property("how much to apply when apply is true: ask-first, auto-tidy, or "
                                   "free-rein. defaults to auto-tidy.")}},
           {"folder"})},
  };
}

// Dispatches by exact name; nullopt tells the caller the name belongs to another module.
CallOutcome call(std::string_view name, const Json& arguments) {
  if (name == "propose_reorg") return propose_reorg(arguments);
  if (name == "apply_moves") return apply_moves(arguments);
  if (name == "tend") return tend(arguments);
  if (name == "organize") return organize(arguments);
  return std::nullopt;
}

std::expected<tovik_core::Mode, std::string> parse_mode(std::string_view text) {
  // Example: " auto-tidy " parses after trimming; "fast" gives "mode should be ask-first,
  // auto-tidy, or free-rein, not fast.".
  const std::string_view trimmed = tovik_core::text::trim(text);
  if (const auto mode = tovik_core::types::parse_mode(trimmed)) return *mode;
  return std::unexpected("mode should be ask-first, auto-tidy, or free-rein, not " +
                         std::string(trimmed) + ".");
}

// Example for a Move: {"confidence":"...","from":"a.md","op":"...","reason":"...","to":"b"}.
// CreateDir has neither confidence nor from, and a Merge's from is an array.
void action_json(compact::Writer& out, const PlannedAction& action) {
  const auto path = [&out](const fs::path& p) {
    emit_path(p, [&out](std::string_view text) { out.string(text); });
  };
  // Keys in byte order: confidence, from, op, reason, to.
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        out.raw("{");
        if constexpr (!std::is_same_v<A, PlannedAction::CreateDir>) {
          // The confidence name is written raw between quotes, not through string().
          out.raw(R"("confidence":")").raw(tovik_core::engine::to_string(a.confidence));
          out.raw(R"(",)");
        }
        if constexpr (std::is_same_v<A, PlannedAction::Merge>) {
          out.raw(R"("from":[)");
          for (std::size_t i = 0; i < a.from.size(); ++i) {
            if (i > 0) out.raw(",");
            path(a.from[i]);
          }
          out.raw("],");
        } else if constexpr (std::is_same_v<A, PlannedAction::Move> ||
                             std::is_same_v<A, PlannedAction::Rename>) {
          out.raw(R"("from":)");
          path(a.from);
          out.raw(",");
        }
        // op goes out raw between quotes; the reason goes through string().
        out.raw(R"("op":")").raw(action.op()).raw(R"(","reason":)").string(a.reason);
        out.raw(R"(,"to":)");
        // CreateDir and UpdateDoc have a single path, which is written under "to".
        if constexpr (std::is_same_v<A, PlannedAction::CreateDir> ||
                      std::is_same_v<A, PlannedAction::UpdateDoc>)
          path(a.path);
        else
          path(a.to);
        out.raw("}");
      },
      action.value);
}

// Joins the same pieces the streamed preview writes into one string.
std::string plan_lines(const Plan& plan, const std::vector<std::string>& docs) {
  std::string text;
  emit_plan_lines(plan, docs, [&text](std::string_view piece) { text += piece; });
  return text;
}

ToolOutput preview(Plan plan, std::optional<std::vector<std::string>> docs, bool shows_applied) {
  // The Preview is shared and const, so the stream can write it after this returns.
  return ToolOutput::stream(
      std::make_shared<const Preview>(std::move(plan), std::move(docs), shows_applied));
}

// Example: moved 3, folders 1, docs 2 give "moved 3 files, made one folder, and brought 2 docs
// current"; all zero give "nothing changed".
std::string summary_text(std::size_t moved, std::size_t folders_made, std::size_t docs_refreshed) {
  const auto part = [](std::size_t n, std::string_view one, std::string_view verb,
                       std::string_view things) {
    if (n == 1) return std::string(one);
    return std::string(verb) + " " + std::to_string(n) + " " + std::string(things);
  };
  std::vector<std::string> parts;
  if (moved > 0) parts.push_back(part(moved, "moved one file", "moved", "files"));
  if (folders_made > 0) parts.push_back(part(folders_made, "made one folder", "made", "folders"));
  if (docs_refreshed > 0)
    parts.push_back(part(docs_refreshed, "brought one doc current", "brought", "docs current"));
  switch (parts.size()) {
    case 0:
      return "nothing changed";
    case 1:
      return parts[0];
    case 2:
      return parts[0] + " and " + parts[1];
    default:
      return parts[0] + ", " + parts[1] + ", and " + parts[2];
  }
}

// "applied" and "reversible" are always true here; tend overrides them for an empty pass.
Json applied_json(const tovik_core::Receipt& receipt) {
  const Counts c = count(receipt);
  return Json{
      {"applied", true},   {"receipt_id", receipt.id},       {"summary", receipt.summary},
      {"moved", c.moved},  {"folders_made", c.folders_made}, {"docs_refreshed", c.docs_refreshed},
      {"reversible", true}};
}

tovik_core::Result<std::vector<std::string>> doc_writes(
    const fs::path& root, const tovik_core::scan::Scan& scan,
    const std::vector<tovik_core::LinkedResource>& linked) {
  // Each write plan_contract plans from the scan and linked resources contributes its path as
  // lossy text; the body shown returns no error of its own.
  std::vector<std::string> paths;
  for (const auto& write : tovik_core::contract::plan_contract(root, scan, linked))
    paths.push_back(path_text(write.path));
  return paths;
}

}  // namespace tovik_mcp::tools::tend
