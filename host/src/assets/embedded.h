#pragma once

#include "assets/asset_table.h"

namespace quorvel::assets {

// The table compiled into this program: defined by the library that quorvel_add_asset_table()
// generates from a web root, of which a program links exactly one.
AssetTable embedded_asset_table();

} // namespace quorvel::assets
