// Changes on disk, as the watch reports them.
#pragma once

namespace tovik_core::watch {

enum class ChangeKind { Created, Modified, Renamed, Removed };

}  // namespace tovik_core::watch
