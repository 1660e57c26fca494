// UTS #46 ToASCII through libidn2 (lookup, nontransitional), with the URL Standard's ASCII
// shortcut in front of it.
//
// Where libidn2 cannot be made to match UTS #46 with the standard's flags. Each of these but the
// CheckBidi one refuses a host that the standard accepts:
// - IDNA2008 code point table: after the UTS #46 mapping libidn2 still applies IDNA2008's
//   DISALLOWED category, which holds symbols and punctuation that UTS #46 (15.1 and later) treats
//   as valid, U+2603 SNOWMAN among them.
// - CheckHyphens: libidn2 always refuses a non-ASCII label that starts or ends with "-" or has
//   "--" in its third and fourth places; the standard turns the check off. (ASCII labels never
//   reach libidn2, so they are not affected.)
// - VerifyDnsLength: libidn2 always refuses labels longer than 63 octets once encoded and long
//   domains; the standard turns the check off.
// - CONTEXTO: libidn2 applies IDNA2008's contextual rules for code points such as U+30FB
//   KATAKANA MIDDLE DOT, which UTS #46 does not have.
// - CheckBidi: each label is handed to libidn2 alone, and libidn2 applies the bidi rule per
//   label only, so the UTS #46 rule that a domain holding any right-to-left label makes every
//   label subject to the bidi rule is not applied. This one accepts hosts that the standard
//   refuses: "1a.\u05D0\u05D1" (a label that starts with a digit beside a Hebrew one).
// - Unicode version: libidn2 2.3.3 carries older data than the standard's current UTS #46, so
//   newer code points count as unassigned. Its outdated mapping of U+1E9E is corrected below.

#include "url/idna.h"

#include "base/text.h"

#include <cstdlib>
#include <idn2.h>
#include <memory>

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
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
           (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// Runs libidn2's lookup (UTS #46 mapping, nontransitional, then its label checks) on one
// label. libidn2 takes C strings, so a label holding U+0000 cannot be passed; such a label
// would end up holding a forbidden domain code point anyway, so refusing it is equivalent.
Result<std::string> idn2_label(const std::string& label) {
    if (label.find('\0') != std::string::npos)
        return fail("domain holds U+0000");
    char* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()),
                                  reinterpret_cast<uint8_t**>(&raw), IDN2_NONTRANSITIONAL);
    IdnString out(raw);
    if (rc != IDN2_OK)
        return fail(std::string("domain is not valid under IDNA (") + idn2_strerror_name(rc) + ")");
    return std::string(out.get());
}

} // namespace

Result<std::string> uts46_to_ascii(std::string_view domain) {
    // The URL Standard (section 3.3, step 1) takes ASCII input as it is, lowercased, without
    // UTS #46 processing: even a label that starts with "xn--" is not decoded or checked, for web
    // compatibility. In any other domain libidn2 decodes every ACE label and checks the result
    // as it checks a Unicode label.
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
        const bool separator = code_point && (*code_point == U'.' || *code_point == U'\uFF0E' ||
                                              *code_point == U'\u3002' || *code_point == U'\uFF61');
        if (separator) {
            if (auto r = flush(); !r)
                return tl::unexpected(std::move(r.error()));
            output += '.';
        } else if (code_point == U'\u1E9E') {
            // UTS #46 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF since version 15.1;
            // libidn2's older table maps it to "ss". U+00DF itself is kept by nontransitional
            // processing, so handing libidn2 the new mapping's result gives the current answer.
            label += "\xC3\x9F";
        } else {
            label.append(start, rest.data());
        }
    }
    if (auto r = flush(); !r)
        return tl::unexpected(std::move(r.error()));
    return output;
}

} // namespace quorvel::url
