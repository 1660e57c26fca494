#include "fetch/image_download.h"

#include <cstddef>
#include <cstdint>

// The media type of any Content-Type text: a code, or a lower-case type that starts "image/" and
// has no ";" in it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = quorvel::fetch::check_image_type(text);
    if (result) {
        if (!result->starts_with("image/") || result->find(';') != std::string::npos)
            __builtin_trap();
        for (char c : *result) {
            if (c >= 'A' && c <= 'Z')
                __builtin_trap();
        }
    } else if (result.error().text() != "html" && result.error().text() != "not-image") {
        __builtin_trap();
    }
    return 0;
}
