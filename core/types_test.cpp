#include "core/types.hpp"

#include <gtest/gtest.h>

namespace tovik_core::types {
namespace {

std::vector<std::string> listed(const Locks& locks) {
  std::vector<std::string> out;
  for (const auto& path : locks.relative) out.push_back(path.string());
  return out;
}

TEST(LocksUnlock, RemovesOnlyTheEntryEqualByComponents) {
  struct Case {
    std::vector<std::string> locked;
    std::string unlock;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {{"docs", "docs/a", "src"}, "docs", {"docs/a", "src"}},
      {{"docs", "docs/a"}, "docs/a/", {"docs"}},
      {{"docs/a"}, "docs//./a", {}},
      {{"", "docs"}, "", {"docs"}},
      {{"docs", "src"}, "", {"docs", "src"}},
      {{"docs"}, "never-locked", {"docs"}},
      {{"Docs"}, "docs", {"Docs"}},
  };
  for (const auto& c : cases) {
    Locks locks;
    for (const auto& path : c.locked) locks.relative.insert(path);
    locks.unlock(c.unlock);
    EXPECT_EQ(listed(locks), c.left) << "unlocking \"" << c.unlock << "\"";
  }
}

}  // namespace
}  // namespace tovik_core::types
