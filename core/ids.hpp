// Random identifiers for trees, links and receipts.
#pragma once

#include <string>

namespace tovik_core::ids {

// A random version-4 UUID, lower-case, grouped 8-4-4-4-12. Stops the program
// when the system's random source fails: no record may get a weak identity.
std::string new_uuid_v4();

}  // namespace tovik_core::ids
