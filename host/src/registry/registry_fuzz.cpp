// Whatever the file holds, the record read from it writes back to text that reads as the same
// record and writes back to the same bytes.
#include "registry/registry.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quorvel::Registry;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Registry first = Registry::from_text("/app/uprawnienia-folderow.json", text);
    const std::string written = quorvel::serialize_registry(first);
    const Registry second = Registry::from_text("/app/uprawnienia-folderow.json", written);
    if (second.granted != first.granted || second.machine != first.machine || second.root != first.root)
        std::abort();
    if (quorvel::serialize_registry(second) != written)
        std::abort();
    return 0;
}
