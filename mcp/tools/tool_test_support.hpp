// A fixture for tool tests: a private state directory, tree roots on disk,
// a saved store, and calls through the registry as the server makes them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "core/test_support.hpp"
#include "mcp/tools/tools.hpp"

namespace tovik_mcp::tools::testing {

// OUTPUT with its text and structured value built whole, as a client reads
// them from the reply.
inline ToolOutput whole(ToolOutput output) {
  if (!output.streamed) return output;
  compact::Writer text, value;
  text.raw("\"");
  output.streamed->write_text(text);
  text.raw("\"");
  output.streamed->write_structured(value);
  return ToolOutput::create(Json::parse(text.text()).get<std::string>(),
                            Json::parse(value.text()));
}

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() { trees.reserve(16); }  // references from adopt stay valid

  // A tree whose root is the folder REL under `roots` (created), saved at once.
  tovik_core::Tree& adopt(const std::string& name, const std::filesystem::path& rel) {
    const auto root = std::filesystem::canonical(roots.mkdir(rel));
    trees.push_back(tovik_core::Tree::create(name, root));
    save();
    return trees.back();
  }
  // Writes `trees` (after a test changed a tree in place) to trees.json.
  void save() {
    tovik_core::Store store;
    store.trees = trees;
    ASSERT_TRUE(store.save());
  }
  ToolResult run(std::string_view name, const Json& arguments = Json::object()) {
    auto result = call(name, arguments);
    if (result) *result = whole(std::move(*result));
    return result;
  }
  // The output of a call that must succeed.
  ToolOutput ok(std::string_view name, const Json& arguments = Json::object()) {
    auto result = run(name, arguments);
    if (!result) ADD_FAILURE() << name << " failed: " << result.error();
    return result ? std::move(*result) : ToolOutput{};
  }
  // The message of a call that must fail.
  std::string failure(std::string_view name, const Json& arguments = Json::object()) {
    auto result = run(name, arguments);
    if (result) ADD_FAILURE() << name << " succeeded: " << result->text;
    return result ? std::string() : result.error();
  }
  // Makes trees.json unreadable as a store.
  void break_store() { state.write("trees.json", "{not json"); }

  tovik_core::testing::TempDir state;
  tovik_core::testing::ScopedEnv env{"TOVIK_STATE_DIR", state.path().string()};
  tovik_core::testing::TempDir roots;
  std::vector<tovik_core::Tree> trees;
};

}  // namespace tovik_mcp::tools::testing
