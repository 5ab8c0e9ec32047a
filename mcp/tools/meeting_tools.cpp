/*
 * Implements four meeting tools over a tree's archive. list_meetings and get_meeting read notes
 * already filed, while fetch_meetings and ingestion file new ones and save a receipt for each.
 * Every handler first loads the store and resolves the tree through read_target, and the two
 * filing tools refuse when the archive is locked. Filing runs in a fixed order: file the note,
 * record its receipt, then report. meeting_json, participants and filed_paths are helpers exported
 * from the module.
 */
#include "mcp/tools/meeting_tools.hpp"

#include "core/storage.hpp"
#include "core/text.hpp"

namespace tovik_mcp::tools::meeting_tools {

namespace {

namespace fs = std::filesystem;
using tovik_core::Tree;
using tovik_core::meetings::ArchiveMeetings;

// The resolved tree points into the store's list, whose elements stay in
// place when the store is moved.
struct Target {
  // Owns the loaded store so the tree pointer stays valid for as long as the Target lives.
  tovik_core::Store store;
  // Null only until read_target resolves it; on any failure read_target returns an error instead
  // of a Target.
  const Tree* tree;
};

std::expected<Target, std::string> read_target(const Json& arguments) {
  // The store is loaded before the tree argument is read, so a broken store is reported ahead of a
  // missing tree argument, the reverse of catch_up's order.
  Target target{TOVIK_TRY(load_store()), nullptr};
  const auto query = TOVIK_TRY(required_str(arguments, "tree"));
  target.tree = TOVIK_TRY(resolve_tree(target.store, query));
  return target;
}

// Null instead of a missing key, so date and rel_path always appear.
Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Suffix for counts: 1 gives note, 0 or 2 give notes.
std::string_view plural(std::size_t count) {
  return count == 1 ? "" : "s";
}

std::expected<void, std::string> guard_archive(const Tree& tree) {
  // The lock tests show is_locked also covers paths below a lock, so a whole-tree lock blocks
  // filing here as well.
  if (tree.locks.is_locked("archive"))
    return std::unexpected("the archive is locked, so tovik will not file there. unlock it first.");
  return {};
}

ToolResult list_meetings(const Json& arguments) {
  const auto target = TOVIK_TRY(read_target(arguments));
  const Tree& tree = *target.tree;
  // Ten is used when the caller gives no limit.
  const auto limit = read_limit(arguments, "limit", 10);
  const auto entries = TOVIK_TRY(or_fail("tovik could not read this project's notes: ",
                                         ArchiveMeetings(tree.root).list_recent(limit)));
  // An empty listing still carries a meetings array, so the key is always there.
  if (entries.empty())
    return ToolOutput::create("no meeting notes are kept in " + tree.name + " yet.",
                              Json{{"meetings", Json::array()}});

  std::string text = std::to_string(entries.size()) + " meeting note" +
                     std::string(plural(entries.size())) + " in " + tree.name + ", newest first:";
  Json meetings = Json::array();
  for (const auto& entry : entries) {
    // Undated notes read undated, and notes without a relative path show their id instead.
    text += "\n- " + entry.title + " (" + entry.date.value_or("undated") + "). lives at " +
            entry.rel_path.value_or(entry.id) + ".";
    meetings.push_back(meeting_json(entry));
  }
  return ToolOutput::create(std::move(text), Json{{"meetings", std::move(meetings)}});
}

ToolResult get_meeting(const Json& arguments) {
  const auto target = TOVIK_TRY(read_target(arguments));
  // The id is handed to ArchiveMeetings::fetch as given, which decides which note it names.
  const auto id = TOVIK_TRY(required_str(arguments, "id"));
  const auto note = TOVIK_TRY(
      or_fail("tovik could not read that note: ", ArchiveMeetings(target.tree->root).fetch(id)));

  // Title, date line, a blank line, then the body.
  std::string text = note.title + "\n" + note.date.value_or("undated") + "\n\n" + note.body;
  // The attendees go out under the key participants, the same name ingestion takes as input.
  return ToolOutput::create(std::move(text), Json{{"title", note.title},
                                                  {"date", optional_json(note.date)},
                                                  {"body", note.body},
                                                  {"participants", note.attendees}});
}

ToolResult fetch_meetings(const Json& arguments) {
  const auto target = TOVIK_TRY(read_target(arguments));
  const Tree& tree = *target.tree;
  // Checked before any source is read, so a locked archive blocks even a one-off folder.
  TOVIK_TRY_VOID(guard_archive(tree));
  const auto limit = read_limit(arguments, "limit", 20);
  // One timestamp for the whole run, shared by every note filed.
  const std::string at = now_rfc3339();

  // Both ingest calls append a receipt here for each note they file, and may have appended some
  // before returning an error.
  std::vector<tovik_core::Receipt> filed;
  tovik_core::Result<void> done;
  // Prefix for done's error, set on both branches that assign done.
  std::string_view failure;
  // An explicit from folder takes precedence over the configured source, even when none is set or
  // it is turned off.
  if (const auto from = optional_str(arguments, "from")) {
    done = tovik_core::meetings::ingest_into(filed, tovik_core::meetings::FolderSource(*from),
                                             tree.root, limit, at, tree.id);
    failure = "tovik could not read that folder: ";
  } else if (!tree.meeting_source) {
    // No source and no folder is not an error: the reply explains how to set one and carries no
    // structured data.
    return ToolOutput::create("no meeting source is set for " + tree.name +
                                  ". set one in tovik's settings (a folder or an obsidian vault), "
                                  "or pass a folder here to read just this once.",
                              std::nullopt);
  } else if (!tree.meeting_source->enabled) {
    return ToolOutput::create(tree.name +
                                  "'s meeting source is turned off. turn it on in tovik's "
                                  "settings, or pass a folder to read just this once.",
                              std::nullopt);
  } else {
    done = tovik_core::meetings::fetch_for_tree_into(filed, tree, at, limit);
    failure = "tovik could not fetch this project's meetings: ";
  }

  // Notes filed before a failure are recorded all the same.
  Json notes = Json::array();
  // Receipts are saved in filing order; a failed save returns here, ahead of any error from the
  // source.
  for (const auto& receipt : filed) {
    TOVIK_TRY_VOID(or_fail("tovik filed a note but could not record the change: ",
                           tovik_core::storage::save_receipt(receipt)));
    notes.push_back(receipt.summary);
  }
  // The source's error is reported only after every filed note has its receipt saved.
  TOVIK_TRY_VOID(or_fail(failure, done));
  // Zero filed with no error means the source offered nothing new within the limit.
  if (filed.empty())
    return ToolOutput::create(
        "nothing new to file. " + tree.name + "'s archive is already current.", Json{{"filed", 0}});
  return ToolOutput::create("filed " + std::to_string(filed.size()) + " new meeting note" +
                                std::string(plural(filed.size())) + " into " + tree.name +
                                "'s archive. tovik keeps them and never deletes, so this can be "
                                "undone.",
                            Json{{"filed", filed.size()}, {"notes", std::move(notes)}});
}

ToolResult ingestion(const Json& arguments) {
  const auto target = TOVIK_TRY(read_target(arguments));
  const Tree& tree = *target.tree;
  TOVIK_TRY_VOID(guard_archive(tree));
  tovik_core::meetings::MeetingNote note;
  note.title = TOVIK_TRY(required_str(arguments, "title"));
  note.body = TOVIK_TRY(required_str(arguments, "body"));
  note.date = optional_str(arguments, "date");
  // Blank and non-string participants are dropped rather than rejected.
  note.attendees = participants(arguments);

  const auto receipt = TOVIK_TRY(
      or_fail("tovik could not file that note: ",
              tovik_core::meetings::file_meeting(tree.root, note, now_rfc3339(), tree.id)));
  // If this fails the note is already in the archive, and the message says so.
  TOVIK_TRY_VOID(or_fail("tovik filed the note but could not record the change: ",
                         tovik_core::storage::save_receipt(receipt)));

  const auto written = filed_paths(receipt);
  // Reports the first written document's path, or just archive when the receipt wrote none.
  const std::string rel_path =
      written.empty() ? std::string("archive") : tovik_core::text::lossy(written.front());
  return ToolOutput::create("filed \"" + note.title + "\" into " + tree.name + ", at " + rel_path +
                                ". tovik keeps it and never deletes, so this can be undone.",
                            Json{{"tree", tree.name},
                                 {"rel_path", rel_path},
                                 {"title", note.title},
                                 {"date", optional_json(note.date)}});
}

}  // namespace

Json meeting_json(const tovik_core::meetings::MeetingEntry& entry) {
  return Json{{"id", entry.id},
              {"title", entry.title},
              {"date", optional_json(entry.date)},
              {"rel_path", optional_json(entry.rel_path)}};
}

std::vector<std::string> participants(const Json& arguments) {
  std::vector<std::string> names;
  // Anything other than an object holding a participants array yields no names, never an error.
  if (!arguments.is_object()) return names;
  const auto list = arguments.find("participants");
  if (list == arguments.end() || !list->is_array()) return names;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    // Each name is trimmed, and names left empty are skipped; duplicates are kept in order.
    const auto name = tovik_core::text::trim(item.get_ref<const std::string&>());
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// Only WroteDoc actions count, in receipt order; directory creation and other actions are skipped.
std::vector<fs::path> filed_paths(const tovik_core::Receipt& receipt) {
  std::vector<fs::path> paths;
  for (const auto& action : receipt.actions)
    if (const auto* wrote = std::get_if<tovik_core::AppliedAction::WroteDoc>(&action.value))
      paths.push_back(wrote->path);
  return paths;
}

std::vector<ToolDef> definitions() {
  // One tree property reused in all four schemas.
  const Json tree = property("string", "which project: its name, id, or folder path.");
  Json attendees = property("array", "who was there, when known.");
  // Declares the array's items as strings in the schema; participants still skips non-strings
  // itself.
  attendees["items"] = Json{{"type", "string"}};
  return {
      {"list_meetings",
       "the recent meeting notes a project keeps, newest first. each comes with an id you can "
       "pass to get_meeting to read its body. to file a new note, see ingestion.",
       input_schema(
           {{"tree", tree},
            {"limit", property("number", "how many to return, newest first. defaults to ten.")}},
           {"tree"})},
      {"get_meeting",
       "read one meeting note in full: its title, date, and body. pass the id you got from "
       "list_meetings.",
       input_schema({{"tree", tree},
                     {"id", property("string", "the note's id, as listed by list_meetings.")}},
                    {"tree", "id"})},
      {"fetch_meetings",
       "fetch recent meeting notes from the project's configured source (a folder of notes, or an "
       "obsidian vault, set in tovik) and file the new ones into archive/, kept and reversible. "
       "pass a folder to read just this once without configuring a source. tovik never records; "
       "it only fetches and files, and leaves the source as the system of record.",
       input_schema({{"tree", tree},
                     {"from", property("string",
                                       "a folder to read notes from just this once. omit to use "
                                       "the project's configured source.")},
                     {"limit", property("number",
                                        "how many of the most recent notes to consider. defaults "
                                        "to twenty.")}},
                    {"tree"})},
      {"ingestion",
       "file a meeting note you provide into the project's archive, kept and reversible. you pass "
       "the note's title and body. to pull notes from a configured source instead, see "
       "fetch_meetings; to read notes already kept, see list_meetings and get_meeting.",
       input_schema({{"tree", tree},
                     {"title", property("string", "the note's title.")},
                     {"body", property("string", "the note's full text.")},
                     {"date", property("string", "the meeting's date as yyyy-mm-dd, when known.")},
                     {"participants", std::move(attendees)}},
                    {"tree", "title", "body"})},
  };
}

CallOutcome call(std::string_view name, const Json& arguments) {
  if (name == "list_meetings") return list_meetings(arguments);
  if (name == "get_meeting") return get_meeting(arguments);
  if (name == "fetch_meetings") return fetch_meetings(arguments);
  if (name == "ingestion") return ingestion(arguments);
  return std::nullopt;
}

}  // namespace tovik_mcp::tools::meeting_tools
