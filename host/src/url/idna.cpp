#include "url/idna.h"

#include <cstdlib>
#include <idn2.h>
#include <memory>

#include "base/text.h"

namespace quorvel::url {

namespace {

struct FreeDeleter {
    void operator()(char* p) const { idn2_free(p); }
};
using IdnString = std::unique_ptr<char, FreeDeleter>;

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
           label[2] == '-' && label[3] == '-';
}

// Runs libidn2's lookup (UTS #46 mapping, nontransitional, then its label checks) on one
// label. libidn2 takes C strings, so a label holding U+0000 cannot be passed; such a label
// would end up holding a forbidden domain code point anyway, so refusing it is equivalent.
Result<std::string> idn2_label(const std::string& label) {
    if (label.find('\0') != std::string::npos)
        return fail("domain holds U+0000");
    char* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), reinterpret_cast<uint8_t**>(&raw),
                                  IDN2_NONTRANSITIONAL);
    IdnString out(raw);
    if (rc != IDN2_OK)
        return fail(std::string("domain is not valid under IDNA (") + idn2_strerror_name(rc) + ")");
    return std::string(out.get());
}

} // namespace

Result<std::string> uts46_to_ascii(std::string_view domain) {
    // The URL Standard (section 3.3, step 1) takes ASCII input as it is, lowercased, without
    // UTS #46 processing: even a label that starts with "xn--" is not decoded or checked.
    if (is_ascii(domain))
        return ascii_lower(domain);

    // UTS #46 section 4, processing step 3 breaks the mapped text into labels at U+002E. The
    // only code points that map to U+002E are U+FF0E, U+3002 and U+FF61, so breaking the input
    // at those four first and processing each label alone gives the same labels. That lets an
    // empty label through, which UTS #46 allows when VerifyDnsLength is false.
    std::string output;
    output.reserve(domain.size());
    std::string label;
    auto flush = [&]() -> Result<void> {
        if (!label.empty()) {
            if (is_ascii(label) && !starts_with_ace_prefix(label)) {
                // No mapping applies to ASCII apart from lowercasing, and with the standard's
                // flags every ASCII code point is valid.
                output += ascii_lower(label);
            } else {
                auto mapped = idn2_label(label);
                if (!mapped)
                    return tl::unexpected(std::move(mapped.error()));
                output += *mapped;
            }
        }
        label.clear();
        return {};
    };
    std::string_view rest = domain;
    while (!rest.empty()) {
        const char* start = rest.data();
        const auto code_point = next_code_point(rest);
        const bool separator =
            code_point && (*code_point == U'.' || *code_point == U'\uFF0E' || *code_point == U'\u3002' ||
                           *code_point == U'\uFF61');
        if (separator) {
            if (auto r = flush(); !r)
                return tl::unexpected(std::move(r.error()));
            output += '.';
        } else {
            label.append(start, rest.data());
        }
    }
    if (auto r = flush(); !r)
        return tl::unexpected(std::move(r.error()));
    return output;
}

} // namespace quorvel::url
