#include "core/store.hpp"

#include <gtest/gtest.h>

namespace tovik_core::store {
namespace {

types::Tree tree(std::string id, std::string name) {
  types::Tree t = types::Tree::create(std::move(name), "/somewhere");
  t.id = std::move(id);
  return t;
}

TEST(StoreGet, FindsTheFirstTreeWithTheIdExactly) {
  Store store;
  store.trees = {tree("a1", "first"), tree("b2", "second"), tree("b2", "hand-edited twin")};

  ASSERT_NE(store.get("b2"), nullptr);
  EXPECT_EQ(store.get("b2")->name, "second");
  EXPECT_EQ(store.get("B2"), nullptr);
  EXPECT_EQ(store.get("b"), nullptr);
  EXPECT_EQ(store.get("first"), nullptr);
  EXPECT_EQ(Store{}.get("a1"), nullptr);
}

TEST(StoreGet, GetMutChangesTheStoredTree) {
  Store store;
  store.trees = {tree("a1", "first"), tree("b2", "second")};

  types::Tree* found = store.get_mut("b2");
  ASSERT_NE(found, nullptr);
  found->locks.relative.insert("docs");
  EXPECT_TRUE(store.trees[1].locks.is_locked("docs/x"));
  EXPECT_EQ(store.get_mut("zz"), nullptr);
}

}  // namespace
}  // namespace tovik_core::store
