#include "shell/platform_services.h"

namespace quorvel::shell {

Result<PlatformServices> make_platform_services(app::Application&) {
    return PlatformServices{};
}

} // namespace quorvel::shell
