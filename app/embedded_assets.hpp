// The front end and the icon built into tovik-app; the definitions are
// generated when the program is built (app/embed/embed_assets.cpp).
#pragma once

#include <span>

#include "app/assets.hpp"

namespace tovik_app_lib {

// The ten files of app/ui, compressed, with the six script hashes.
const AssetTable& embedded_assets();
// The 44-pixel tree of the tray, also the windows' icon.
std::span<const unsigned char> tray_icon_png();

}  // namespace tovik_app_lib
