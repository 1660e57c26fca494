#pragma once

#include "manifest/app/app_manifest.h"

namespace quorvel::manifest {

// Generated at build time from icons/32x32.png.
WindowIcon default_window_icon();

} // namespace quorvel::manifest
