/*
 * Locates the state directory from the environment and keeps its files: state files read as
 * optional text and replaced whole, flock-held lock files, and receipts named by id with a .json
 * extension in a receipts folder. Every path is rebuilt from state_dir() on each call, so the
 * environment at call time decides where all of them live. Saving a receipt writes it through
 * write_state_file and then retires its pass's journal.
 */
#include "core/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tovik_core::storage {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one whose value isn't valid UTF-8 both count as absent, so state_dir
  // falls through to HOME and then to ".".
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// "json" after the last dot of NAME, a leading dot not counting.
bool has_json_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // a.json gives true; .json has its dot at 0 and gives false; b.JSON and c.json.bak give false
  // since the match is exact; d.v2.json gives true.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace

fs::path receipts_dir() {
  return state_dir() / "receipts";
}

fs::path journal_path(std::string_view id) {
  return receipts_dir() / (std::string(id) + ".journal");
}

fs::path state_dir() {
  if (auto dir = env_text("TOVIK_STATE_DIR")) return fs::path(*dir);
  const fs::path home = env_text("HOME").value_or(".");
  // With TOVIK_STATE_DIR unset and HOME=/Users/x this is /Users/x/Library/Application
  // Support/Tovik.
  return home / "Library" / "Application Support" / "Tovik";
}

Result<std::optional<std::string>> read_state_file(const fs::path& path) {
  auto text = files::read_text_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only a missing file becomes an empty result; any other failure is reported with the path.
  if (text.error().not_found()) return std::optional<std::string>{};
  return std::unexpected(TovikError::io_at(path, text.error()));
}

Result<void> write_state_file(const fs::path& path,
                              const std::function<json::Result<std::string>()>& make) {
  const fs::path folder = path.parent_path();
  TOVIK_TRY_VOID(files::at(folder, files::create_dir_all(folder)));
  // The folder is made before MAKE runs, so a writer failure can leave the folder but never writes
  // the file.
  auto bytes = make();
  if (!bytes) return std::unexpected(TovikError::json(bytes.error().to_string()));
  return files::at(path, files::write_file_atomic(path, *bytes));
}

Result<files::Fd> lock_state_file(std::string_view name, int kind) {
  const fs::path path = state_dir() / std::string(name);
  // Only an exclusive request may create the file; any other kind opens read-only, so a shared
  // lock on a missing file fails at open.
  const int flags = kind == LOCK_EX ? O_RDWR | O_CREAT : O_RDONLY;
  files::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
  if (!fd.ok()) return std::unexpected(TovikError::io_at(path, IoError::last()));
  // flock is retried when a signal interrupts it; any other failure ends the call.
  while (::flock(fd.get(), kind) != 0)
    if (errno != EINTR) return std::unexpected(TovikError::io_at(path, IoError::last()));
  return fd;
}

Result<void> check_receipts_writable() {
  const fs::path folder = receipts_dir();
  TOVIK_TRY_VOID(files::at(folder, files::create_dir_all(folder)));
  return files::at(folder, files::check_writable_dir(folder));
}

Result<void> save_receipt(const receipt::Receipt& r) {
  const fs::path folder = receipts_dir();
  TOVIK_TRY_VOID(files::at(folder, files::create_dir_all(folder)));
  TOVIK_TRY_VOID(
      write_state_file(folder / (r.id + ".json"), [&r] { return receipt::to_json(r); }));
  const fs::path journal = journal_path(r.id);
  if (files::entry_exists(journal)) {
    // The receipt's name reaches the disk before the journal leaves it; a
    // journal that stays is found beside its receipt at the next start.
    if (files::sync_dir(folder)) (void)files::remove_own_file(journal);
  }
  return {};
}

Result<receipt::Receipt> load_receipt(std::string_view id) {
  // An id holding a slash could name a file outside the receipts folder, so it is reported as not
  // found without reading.
  if (id.find('/') != std::string_view::npos)
    return std::unexpected(TovikError::receipt_not_found(std::string(id)));
  auto text = files::read_text_file(receipts_dir() / (std::string(id) + ".json"));
  // Any read failure, not only a missing file, is reported as receipt not found.
  if (!text) return std::unexpected(TovikError::receipt_not_found(std::string(id)));
  auto r = receipt::from_json(*text);
  if (!r) return std::unexpected(TovikError::json(r.error().to_string()));
  return std::move(*r);
}

Result<std::optional<receipt::Receipt>> latest_receipt_for(const fs::path& root) {
  const fs::path folder = receipts_dir();
  if (!files::exists(folder)) return std::optional<receipt::Receipt>{};
  const auto entries = TOVIK_TRY(files::at(folder, files::list_dir(folder)));
  const fs::path wanted = paths::canonical_or_given(root);
  std::optional<receipt::Receipt> kept;
  for (const files::DirEntry& entry : entries) {
    const std::string_view name = entry.name;
    if (!has_json_extension(name)) continue;
    auto text = files::read_text_file(folder / std::string(name));
    if (!text) continue;
    auto r = receipt::from_json(*text);
    if (!r) continue;
    if (!paths::same_path(paths::canonical_or_given(r->root), wanted)) continue;
    // Times are compared as text, and the strict > keeps the first-listed receipt among equal
    // times.
    if (!kept || r->at > kept->at) kept = std::move(*r);
  }
  return kept;
}

}  // namespace tovik_core::storage
