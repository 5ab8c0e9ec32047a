// The agent documents at a tree's root: AGENTS.md, whose generated sections
// describe the tree beside the user's own text, and CLAUDE.md, which imports
// it. Works out which of the two need writing and their new text; writes
// nothing itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/scan.hpp"
#include "core/types.hpp"

namespace tovik_core::contract {

namespace fs = std::filesystem;

// The most documents one pass writes: AGENTS.md and CLAUDE.md.
inline constexpr std::size_t MAX_DOC_WRITES = 2;

// One planned write of an agent document.
struct DocWrite {
  fs::path path;        // "AGENTS.md" or "CLAUDE.md", relative to the tree root
  std::string content;  // the complete new text

  friend bool operator==(const DocWrite&, const DocWrite&) = default;
};

// The documents under ROOT whose text must change for SCAN (a scan of ROOT)
// and LINKED, AGENTS.md before CLAUDE.md. A document that cannot be read, is
// not UTF-8, is larger than 1 MiB or is a symbolic link is left alone;
// nothing is reported.
// The text of the agent document REL in TREE when plan_contract would keep
// it (readable, UTF-8, at most 1 MiB, not a link); none otherwise.
std::optional<std::string> read_doc_text(const files::Tree& tree, const fs::path& rel);

std::vector<DocWrite> plan_contract(const fs::path& root, const scan::Scan& scan,
                                    const std::vector<LinkedResource>& linked);

}  // namespace tovik_core::contract
