// Hostile text through the pieces that take page input apart without touching the disk: the
// suggested file name of a save, and path comparison. Checks the properties the rest of the host
// relies on, not just the absence of crashes.

#include "base/text.h"
#include "files/paths.h"
#include "files/saving.h"
#include "files/scope.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorvel;
using namespace quorvel::files;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The suggested name: never empty, valid UTF-8, one name (no separators, no reserved or
    // control characters), never hidden, no white space at its end.
    const std::string decoded = decode_file_name_header(input);
    check(is_valid_utf8(decoded));
    const std::string name = safe_file_name(decoded);
    check(!name.empty() && is_valid_utf8(name));
    check(name.front() != '.');
    check(name.find_first_of("\"*/:<>?\\|") == std::string::npos);
    std::string_view rest = name;
    char32_t last = 0;
    while (!rest.empty()) {
        const char32_t c = next_code_point(rest).value_or(0xFFFD);
        check(c > 0x1F && !(c >= 0x7F && c <= 0x9F));
        last = c;
    }
    check(!is_white_space(last));
    (void)filter_for(name);

    // Path comparison is an equivalence that ignores separators runs, trailing separators and ".".
    check(paths_equal(std::string_view(input), std::string_view(input)));
    if (!input.empty()) // appending to the empty text would make it absolute
        check(paths_equal(std::string_view(input), std::string_view(input + "/./")));
    check(path_starts_with(input, input));
    const size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
    const std::string head = input.substr(0, cut);
    if (path_starts_with(input, head) && path_starts_with(head, input))
        check(paths_equal(std::string_view(input), std::string_view(head)));
    (void)strip_verbatim(input);

    // The asset scope never allows a hidden name below its folder, whatever the text. A grant
    // must name an existing folder, reached with no link on the way: /tmp does on every machine that
    // runs this.
    static AssetScope scope;
    static const bool granted = scope.allow_directory("/tmp").has_value();
    check(granted);
    const std::string below = "/tmp/" + input;
    if (scope.allows(below)) {
        for (std::string_view part = input; !part.empty();) {
            const size_t slash = part.find('/');
            check(!part.substr(0, slash).starts_with('.') || part.substr(0, slash) == ".");
            part = slash == std::string_view::npos ? std::string_view() : part.substr(slash + 1);
        }
    }
    return 0;
}
