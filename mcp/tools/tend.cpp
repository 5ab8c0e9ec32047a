#include "mcp/tools/tend.hpp"

namespace tovik_mcp::tools::tend {

namespace {

Json mode_property(std::string_view description) {
  Json mode = property("string", description);
  mode["enum"] = {"ask-first", "auto-tidy", "free-rein"};
  return mode;
}

}  // namespace

std::vector<ToolDef> definitions() {
  return {
      {"propose_reorg",
       "look at a tree and describe where things would go, without moving anything. a read-only "
       "preview: the "
       "proposed moves and renames, why, and which of the tree's own docs would be brought "
       "current. run "
       "apply_moves to gather them, or tend to do both at once.",
       input_schema(
           {{"tree", property("string", "which tree to look at, by id, name, or folder path.")}},
           {"tree"})},
      {"apply_moves",
       "gather a tree's files into place, applying the plan you just saw from propose_reorg, and "
       "bring the tree's "
       "docs current. every change is reversible. mode decides how much is applied; the default "
       "applies the "
       "whole plan.",
       input_schema(
           {{"tree", property("string", "which tree to tidy, by id, name, or folder path.")},
            {"mode",
             mode_property("how much to apply: ask-first (nothing), auto-tidy (only the sure "
                           "moves), or free-rein (the whole plan). defaults to free-rein.")}},
           {"tree"})},
      {"tend",
       "tend a tree: see what would move and which docs would refresh, and optionally gather them "
       "in one pass. "
       "defaults to a preview; set apply to true to carry it out, reversibly. for a preview only, "
       "propose_reorg "
       "does the same look.",
       input_schema(
           {{"tree", property("string", "which tree to tend, by id, name, or folder path.")},
            {"apply",
             property("boolean", "false (the default) previews; true carries the pass out.")},
            {"mode",
             mode_property("how much to apply when apply is true. defaults to the tree's own "
                           "setting.")}},
           {"tree"})},
      {"organize",
       "a one-off tidy of any folder, whether or not it is a tree in tovik. previews by default; "
       "set apply to "
       "true to gather the files, reversibly. tovik never deletes and never overwrites.",
       input_schema(
           {{"folder", property("string", "the folder to tidy, by path.")},
            {"apply",
             property("boolean", "false (the default) previews; true carries the tidy out.")},
            {"mode", mode_property("how much to apply when apply is true: ask-first, auto-tidy, or "
                                   "free-rein. defaults to auto-tidy.")}},
           {"folder"})},
  };
}

CallOutcome call(std::string_view, const Json&) {
  return std::nullopt;
}

}  // namespace tovik_mcp::tools::tend
