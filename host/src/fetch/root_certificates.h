#pragma once

#include <string_view>

namespace quorvel::fetch {

// The PEM bundle of public root certificates embedded at build time.
std::string_view root_certificates();

} // namespace quorvel::fetch
