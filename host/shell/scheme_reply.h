#pragma once

// Answers to the shell's URI-scheme requests: a whole body with its status, type and headers.

#include "shell/compat.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Answers a scheme request with a whole body. Main thread only.
void finish_request(WebKitURISchemeRequest* request, int status, const char* content_type,
                    std::vector<uint8_t> body, const HeaderList& headers);

std::vector<uint8_t> text_bytes(std::string_view text);

// Holds a request for work on another thread; the last owner lets it go on the main thread.
std::shared_ptr<WebKitURISchemeRequest> hold_request(WebKitURISchemeRequest* request);

} // namespace quorvel::shell
