/*
 * Turns a Range header into one answer by loading it into a throwaway libsoup request header set
 * and letting libsoup parse it against the file size; a header libsoup rejects keeps the
 * whole-file answer.
 */
#include "shell/byte_range.h"

#include <algorithm>
#include <libsoup/soup.h>
#include <string>

namespace quorvel::shell {

RangeAnswer choose_range(std::optional<std::string_view> header, uint64_t size, uint64_t max_part) {
    if (!header || size == 0)
        return WholeFile{};
    SoupMessageHeaders* parsing = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
    soup_message_headers_replace(parsing, "Range", std::string(*header).c_str());
    SoupRange* ranges = nullptr;
    int count = 0;
    RangeAnswer answer = WholeFile{};
    if (soup_message_headers_get_ranges(parsing, goffset(size), &ranges, &count) && count > 0) {
        // libsoup does not clamp the end to the length it is given.
        uint64_t first = uint64_t(ranges[0].start);
        if (ranges[0].start < 0 || first >= size) {
            answer = Unsatisfiable{};
        } else {
            // For "bytes=4900-99999" of 5000 bytes with a 1000-byte limit, last is min(99999,
            // 4999) = 4999, then min(4999, 5899) keeps 4999.
            uint64_t last =
                std::min<uint64_t>(uint64_t(std::max<goffset>(ranges[0].end, ranges[0].start)), size - 1);
            answer = BytePart{first, std::min(last, first + max_part - 1)};
        }
        soup_message_headers_free_ranges(parsing, ranges);
    }
    soup_message_headers_unref(parsing);
    return answer;
}

} // namespace quorvel::shell
