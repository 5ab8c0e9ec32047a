// Placeholders for the tool modules that are still being written: they own
// no tool.
#include "mcp/tools/catchup.hpp"
#include "mcp/tools/meeting_tools.hpp"
#include "mcp/tools/reads.hpp"

namespace tovik_mcp {

namespace tools {
namespace reads {
std::vector<ToolDef> definitions() {
  return {};
}
CallOutcome call(std::string_view, const Json&) {
  return std::nullopt;
}
}  // namespace reads
namespace meeting_tools {
std::vector<ToolDef> definitions() {
  return {};
}
CallOutcome call(std::string_view, const Json&) {
  return std::nullopt;
}
}  // namespace meeting_tools
namespace catchup {
std::vector<ToolDef> definitions() {
  return {};
}
CallOutcome call(std::string_view, const Json&) {
  return std::nullopt;
}
}  // namespace catchup
}  // namespace tools

}  // namespace tovik_mcp
