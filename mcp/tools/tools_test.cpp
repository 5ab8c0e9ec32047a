/*
 * Tests the registry and its shared helpers: the order and uniqueness of the definitions, the
 * message for unknown names, the type and trimming rules of the argument readers, the lookup order
 * and refusals of resolve_tree, the prefix on store errors, and the shape of the timestamp. The
 * ResolveTree fixture fills an in-memory Store with trees over real folders in a temporary
 * directory, so folder lookups and link checks touch the filesystem while nothing is saved.
 */
#include "mcp/tools/tools.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "core/test_support.hpp"

namespace tovik_mcp::tools {
namespace {

using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

// The first six names follow the module order, tend then locks. Index 4 is "lock", and because
// nlohmann keeps keys sorted, its dump begins with the 16 characters {"description":".
TEST(Definitions, ListTheTendingAndLockToolsFirstWithUniqueNames) {
  const auto defs = definitions();
  const std::vector<std::string_view> first = {"propose_reorg", "apply_moves", "tend",
                                               "organize",      "lock",        "unlock"};
  ASSERT_GE(defs.size(), first.size());
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (i < first.size()) {
      EXPECT_EQ(defs[i].name, first[i]);
    }
    EXPECT_TRUE(names.insert(defs[i].name).second) << defs[i].name;
    const Json schema = defs[i].input_schema;
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
  }
  EXPECT_EQ(defs[4].to_json().dump().substr(0, 16), R"({"description":")");
}

// Lookup is exact: a different case, a trailing space or an empty name all fail, and the name is
// echoed back verbatim.
TEST(Call, UnknownOrMiscasedNamesBelongToNoTool) {
  for (const char* name : {"Lock", "lock ", "nope", ""}) {
    const auto result = call(name, Json::object());
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), std::string("tovik has no tool named ") + name);
  }
}

// Both a no-break space and an ideographic space are trimmed from either end. Non-object arguments
// count as missing too, which gives the literal message "this tool needs a a.".
TEST(Readers, StringsAreTrimmedOfUnicodeWhiteSpaceAndOtherTypesAreMissing) {
  const Json args = {
      {"a", "  x y\t"}, {"b", "\u00a0\u3000"}, {"c", 5}, {"d", nullptr}, {"e", "\u3000z\u00a0"}};
  EXPECT_EQ(required_str(args, "a"), "x y");
  EXPECT_EQ(required_str(args, "e"), "z");
  for (const char* key : {"b", "c", "d", "missing"}) {
    EXPECT_EQ(required_str(args, key),
              std::unexpected(std::string("this tool needs a ") + key + "."));
    EXPECT_EQ(optional_str(args, key), std::nullopt);
  }
  for (const Json& not_object : {Json("a"), Json::array({"a"}), Json()})
    EXPECT_EQ(required_str(not_object, "a"), std::unexpected(std::string("this tool needs a a.")));
}

// 12345678901 does not fit in 32 bits and is still kept. 1e2 parses as a float, so it is refused
// even though its value is whole. Json{{"signed",3}} is built from an int, which exercises the
// signed branch.
TEST(Readers, LimitCountsOnlyPositiveIntegers) {
  const Json args =
      Json::parse(R"({"one":1,"big":12345678901,"zero":0,"neg":-3,"frac":2.5,"exp":1e2,
                                    "text":"4","flag":true})");
  EXPECT_EQ(read_limit(args, "one", 7), 1u);
  EXPECT_EQ(read_limit(args, "big", 7), 12345678901u);
  for (const char* key : {"zero", "neg", "frac", "exp", "text", "flag", "missing"})
    EXPECT_EQ(read_limit(args, key, 7), 7u) << key;
  EXPECT_EQ(read_limit(Json{{"signed", 3}}, "signed", 7), 3u);
  EXPECT_EQ(read_limit(Json::array(), "one", 7), 7u);
}

TEST(Readers, FlagIsOnlyJsonTrue) {
  const Json args = {{"yes", true}, {"no", false}, {"text", "true"}, {"one", 1}};
  EXPECT_TRUE(read_flag(args, "yes"));
  for (const char* key : {"no", "text", "one", "missing"})
    EXPECT_FALSE(read_flag(args, key)) << key;
}

// add overrides the id that create produced, so tests can pick ids that collide with names. found
// folds success and failure into one string, so a single comparison checks either.
class ResolveTree : public ::testing::Test {
 protected:
  tovik_core::Tree add(std::string id, std::string name, const std::filesystem::path& root) {
    auto tree = tovik_core::Tree::create(std::move(name), root);
    tree.id = std::move(id);
    store.trees.push_back(tree);
    return tree;
  }
  std::string found(std::string_view query) {
    const auto tree = resolve_tree(store, query);
    return tree ? (*tree)->id : tree.error();
  }

  TempDir dir;
  tovik_core::Store store;
};

// One tree's id equals the other tree's name, and the id wins. A trailing slash, a link and ".."
// all canonicalize to alpha. A bare "alpha" is resolved against the working directory, not dir, so
// it matches nothing; an inner folder is not a root; and "~" is not expanded.
TEST_F(ResolveTree, ByIdThenExactNameThenCanonicalFolder) {
  const auto alpha = dir.mkdir("alpha");
  dir.mkdir("alpha/inner");
  const auto beta = dir.mkdir("beta");
  std::filesystem::create_directory_symlink(alpha, dir / "link");
  add("id-1", "beta-tree", alpha);
  add("beta-tree", "Alpha", beta);  // an id equal to another tree's name

  EXPECT_EQ(found("id-1"), "id-1");
  EXPECT_EQ(found("beta-tree"), "beta-tree");
  EXPECT_EQ(found("Alpha"), "beta-tree");
  EXPECT_EQ(found((dir / "alpha").string() + "/"), "id-1");
  EXPECT_EQ(found((dir / "link").string()), "id-1");
  EXPECT_EQ(found((dir / "beta/../alpha").string()), "id-1");
  EXPECT_EQ(found("alpha"), "no tree matches alpha. see list_trees, or adopt it in tovik first.");
  EXPECT_EQ(found((dir / "alpha/inner").string()),
            "no tree matches " + (dir / "alpha/inner").string() +
                ". see list_trees, or adopt it in tovik first.");
  EXPECT_EQ(found("~"), "no tree matches ~. see list_trees, or adopt it in tovik first.");
}

// canonical_path refuses the embedded NUL, so the folder step finds nothing, and the message
// echoes the whole query, NUL included.
TEST_F(ResolveTree, AFolderWithANulNamesNoTree) {
  const auto alpha = dir.mkdir("alpha");
  add("id-1", "one", alpha);
  const std::string query = alpha.string() + std::string("\0/elsewhere", 11);
  EXPECT_EQ(found(query),
            "no tree matches " + query + ". see list_trees, or adopt it in tovik first.");
}

// The working directory is restored before the expectation runs, so the tests that follow see the
// original one whatever the result.
TEST_F(ResolveTree, RelativeFolderIsTakenFromTheWorkingDirectory) {
  add("id-1", "one", dir.mkdir("alpha"));
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string result = found("./alpha");
  std::filesystem::current_path(before);
  EXPECT_EQ(result, "id-1");
}

// The name is also the path of a real root, but the ambiguous name fails before the folder step is
// reached; lookup by id still works.
TEST_F(ResolveTree, ASharedNameFailsEvenWhenItIsAlsoAFolder) {
  const auto same = dir.mkdir("same");
  add("id-1", same.string(), same);
  add("id-2", same.string(), dir.mkdir("other"));
  EXPECT_EQ(found(same.string()),
            "more than one tree is named " + same.string() + "; use its id (see list_trees).");
  EXPECT_EQ(found("id-2"), "id-2");
}

// The root is recorded before anything exists there, and a directory link is then placed at that
// spot; the same refusal comes whether the query gives the id, the name or the path.
TEST_F(ResolveTree, ATreeWhoseFolderIsNowALinkIsRefusedHoweverItIsNamed) {
  const auto elsewhere = dir.mkdir("elsewhere");
  add("id-1", "Moved", dir / "moved");
  std::filesystem::create_directory_symlink(elsewhere, dir / "moved");
  const std::string refusal = "the folder of Moved is now a link, so tovik leaves it alone.";
  EXPECT_EQ(found("id-1"), refusal);
  EXPECT_EQ(found("Moved"), refusal);
  EXPECT_EQ(found((dir / "moved").string()), refusal);
}

// "/.." is refused with the same words as "/", and both the id and the name lead to the refusal.
TEST_F(ResolveTree, ATreeAtTheSystemsRootOrASystemFolderIsRefusedInOrganizesWords) {
  const struct {
    const char* root;
    std::string refusal;
  } cases[] = {
      {"/", "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)"},
      {"/..", "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)"},
      {"/proc", "tovik does not tidy /proc: it is a system folder"},
      {"/sys/kernel", "tovik does not tidy /sys/kernel: it is a system folder"},
      {"/dev", "tovik does not tidy /dev: it is a system folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    store.trees.clear();
    add("id-1", "Machine", c.root);
    EXPECT_EQ(found("id-1"), c.refusal);
    EXPECT_EQ(found("Machine"), c.refusal);
  }
}

// With no trees.json present, the load succeeds. A lone "{" gives the core's own serialization
// text behind the prefix.
TEST(LoadStore, AMalformedStoreGivesTheCoreText) {
  TempDir state;
  ScopedEnv env("TOVIK_STATE_DIR", state.path().string());
  EXPECT_TRUE(load_store());
  state.write("trees.json", "{");
  const auto store = load_store();
  ASSERT_FALSE(store);
  EXPECT_EQ(
      store.error(),
      "tovik could not read its trees: serialization error: EOF while parsing an object at line 1 "
      "column 1");
}

// Only the shape is checked: the dashes and the T sit at fixed positions, and the string ends with
// Z for UTC.
TEST(Now, IsUtcRfc3339) {
  const std::string now = now_rfc3339();
  ASSERT_GE(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace tovik_mcp::tools
