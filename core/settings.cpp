/*
 * Turns Settings into pretty JSON and back, and keeps it as settings.json in the state directory.
 * save hands to_json to write_state_file as the text maker, and load runs from_json on what
 * read_state_file returns. A missing file therefore yields default settings, while an unreadable
 * or malformed one is an error.
 */
#include "core/settings.hpp"

#include "core/storage.hpp"

namespace tovik_core::settings {

// Keys are written in a fixed order: default_mode, default_lock_policy, default_settle_secs,
// notify.
json::Result<std::string> to_json(const Settings& s) {
  json::PrettyWriter w;
  w.begin_object();
  w.key("default_mode");
  types::write_json(w, s.default_mode);
  w.key("default_lock_policy");
  types::write_json(w, s.default_lock_policy);
  w.key("default_settle_secs");
  w.number(s.default_settle_secs);
  w.key("notify");
  w.boolean(s.notify);
  w.end_object();
  return std::move(w).finish();
}

json::Result<Settings> from_json(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) -> json::Result<Settings> {
    // Starts from the declared defaults; each field callback below overwrites its member through
    // the by-reference capture.
    Settings s;
    TOVIK_TRY_VOID(
        json::read_record(v, "struct Settings",
                          {{"default_mode", false,
                            [&](const json::Value& f) -> json::Result<void> {
                              s.default_mode = TOVIK_TRY(types::read_mode(f));
                              return {};
                            }},
                           {"default_lock_policy", false,
                            [&](const json::Value& f) -> json::Result<void> {
                              s.default_lock_policy = TOVIK_TRY(types::read_lock_policy(f));
                              return {};
                            }},
                           {"default_settle_secs", false,
                            [&](const json::Value& f) -> json::Result<void> {
                              s.default_settle_secs = TOVIK_TRY(json::read_u64(f));
                              return {};
                            }},
                           {"notify", false, [&](const json::Value& f) -> json::Result<void> {
                              s.notify = TOVIK_TRY(json::read_bool(f));
                              return {};
                            }}}));
    return s;
  });
}

Result<Settings> Settings::load() {
  const auto path = storage::state_dir() / "settings.json";
  const auto text = TOVIK_TRY(storage::read_state_file(path));
  // No file means nothing was ever saved, so the declared defaults come back; other read errors
  // are not caught here.
  if (!text) return Settings{};
  auto settings = from_json(*text);
  // The JSON error is kept only as its text, inside a TovikError of the Json kind.
  if (!settings) return std::unexpected(TovikError::json(settings.error().to_string()));
  return *settings;
}

Result<void> Settings::save() const {
  const auto path = storage::state_dir() / "settings.json";
  // The lambda captures this and serializes only after write_state_file has made the folder.
  return storage::write_state_file(path, [this] { return to_json(*this); });
}

}  // namespace tovik_core::settings
