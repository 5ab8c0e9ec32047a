/*
 * Stores a `MeetingSourceConfig` as one flat object: "enabled", a "source" tag naming the kind,
 * and the kind's own fields beside them. Reading makes several passes over that same object.
 * `read_record` first takes only "enabled", `read_tag` then picks the kind, and a second
 * `read_record` fills that kind's fields. The two kinds are handled by a `get_if`/`get` pair, so
 * the folder branch is tried first.
 */
#include "core/meeting_config.hpp"

namespace tovik_core::meetings {

namespace {
// `read_tag` returns an index into this list, so the order decides which branch runs: index 0 is
// handled as Folder.
constexpr std::string_view kSources[] = {"folder", "obsidian"};
}  // namespace

void write_json(json::PrettyWriter& w, const MeetingSourceConfig& config) {
  w.begin_object();
  w.key("enabled");
  w.boolean(config.enabled);
  if (const auto* folder = std::get_if<MeetingSourceKind::Folder>(&config.kind.value)) {
    w.key("source");
    w.string("folder");
    w.key("dir");
    // A directory that is not valid UTF-8 makes the whole write fail at `finish`, not just this
    // key.
    w.path(folder->dir.native());
  } else {
    const auto& vault = std::get<MeetingSourceKind::Obsidian>(config.kind.value);
    w.key("source");
    w.string("obsidian");
    w.key("vault");
    w.path(vault.vault.native());
    w.key("subdir");
    // The reader takes a null subdir as no subdir.
    w.optional_string(vault.subdir);
  }
  w.end_object();
}

json::Result<MeetingSourceConfig> read_meeting_source_config(const json::Value& v) {
  // "enabled" is not required, so an object without it keeps the default of true.
  MeetingSourceConfig config;
  // "enabled" is a field of its own; "source" and the kind's fields share the
  // object, so they can only be read once the whole object is known.
  TOVIK_TRY_VOID(
      json::read_record(v, "struct MeetingSourceConfig",
                        {{"enabled", false, [&](const json::Value& f) -> json::Result<void> {
                            config.enabled = TOVIK_TRY(json::read_bool(f));
                            return {};
                          }}}));
  auto kind = [&]() -> json::Result<MeetingSourceKind> {
    const std::size_t tag = TOVIK_TRY(json::read_tag(v, "source", kSources));
    if (tag == 0) {
      MeetingSourceKind::Folder folder;
      TOVIK_TRY_VOID(json::read_record(v, "struct Folder",
                                       {{"dir", true,
                                         [&](const json::Value& f) -> json::Result<void> {
                                           folder.dir = TOVIK_TRY(json::read_string(f));
                                           return {};
                                         }}},
                                       "source"));
      return MeetingSourceKind{folder};
    }
    MeetingSourceKind::Obsidian vault;
    TOVIK_TRY_VOID(json::read_record(v, "struct Obsidian",
                                     {{"vault", true,
                                       [&](const json::Value& f) -> json::Result<void> {
                                         vault.vault = TOVIK_TRY(json::read_string(f));
                                         return {};
                                       }},
                                      {"subdir", false,
                                       [&](const json::Value& f) -> json::Result<void> {
                                         // A present but null "subdir" leaves the optional empty
                                         // instead of failing as a non-string.
                                         if (!f.is_null())
                                           vault.subdir = TOVIK_TRY(json::read_string(f));
                                         return {};
                                       }}},
                                     "source"));
    return MeetingSourceKind{vault};
  }();
  // Errors from the tag or the kind's fields are passed through `at_end_of` with the object before
  // being returned, rather than returned as they came.
  if (!kind) return std::unexpected(json::at_end_of(v, kind.error()));
  config.kind = std::move(*kind);
  return config;
}

}  // namespace tovik_core::meetings
