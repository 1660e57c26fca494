/*
 * Returns the bytes between the begin and end symbols of the bundle linked into the program, as a
 * view with no copy.
 */
#include "fetch/root_certificates.h"

extern "C" {
extern const char quorvel_root_certificates_begin[];
extern const char quorvel_root_certificates_end[];
}

namespace quorvel::fetch {

std::string_view root_certificates() {
    return {quorvel_root_certificates_begin,
            static_cast<size_t>(quorvel_root_certificates_end - quorvel_root_certificates_begin)};
}

} // namespace quorvel::fetch
