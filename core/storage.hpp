// Where the state lives: the state directory, and the receipt files in it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/receipt.hpp"

namespace tovik_core::storage {

// TOVIK_STATE_DIR when set to valid text, else $HOME (or ".") joined with
// "Library/Application Support/Tovik". Creates nothing.
std::filesystem::path state_dir();

// Reads a state file as text: none when it does not exist, IoAt otherwise.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path);
// Creates the file's folder, writes the file's text with MAKE (a writer
// failure is Json), then replaces the file whole with it.
Result<void> write_state_file(const std::filesystem::path& path,
                              const std::function<json::Result<std::string>()>& make);

// Holds a flock of KIND (LOCK_SH or LOCK_EX) on the lock file NAME in the
// state directory until the descriptor goes; an exclusive lock creates the
// file, and the caller makes the folder.
Result<files::Fd> lock_state_file(std::string_view name, int kind);

// Makes the receipts folder and proves a file can be written in it, so a
// pass can fail before its first move rather than after it, unrecorded.
Result<void> check_receipts_writable();

// The folder of the receipt files, and where the journal of the receipt ID
// is kept while its pass runs.
std::filesystem::path receipts_dir();
std::filesystem::path journal_path(std::string_view id);

// Writes the receipt's file whole; a journal its pass kept goes once the
// file is on disk, since the receipt now stands for it.
Result<void> save_receipt(const receipt::Receipt& receipt);
Result<receipt::Receipt> load_receipt(std::string_view id);
// The receipt with the greatest `at` among those whose root names ROOT.
Result<std::optional<receipt::Receipt>> latest_receipt_for(const std::filesystem::path& root);

}  // namespace tovik_core::storage
