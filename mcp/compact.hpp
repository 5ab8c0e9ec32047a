// The compact JSON text of a reply, written straight into the reply line:
// byte for byte what nlohmann's dump(-1) with invalid UTF-8 replaced gives,
// at the speed a preview of a million moves needs.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tovik_mcp::compact {

// Appends VALUE to OUT as Json::dump(-1, ' ', false, replace) would write it.
void write_json(std::string& out, const nlohmann::json& value);

}  // namespace tovik_mcp::compact
