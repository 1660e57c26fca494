// UTS #46 ToASCII through ICU's implementation, with the URL Standard's flags and its ASCII
// shortcut in front of it.
//
// ICU always applies the checks that the standard can switch off and reports each as a bit of
// UIDNAInfo::errors; the standard's flags are applied by ignoring the bits of the checks it
// turns off (CheckHyphens and VerifyDnsLength false). CheckBidi and CheckJoiners are ICU
// options, and ICU applies the bidi rule over the whole domain as UTS #46 asks: once any label
// is right-to-left, every label must satisfy the rule. UseSTD3ASCIIRules is off, so ASCII
// punctuation passes here and the caller's forbidden-code-point step decides about it.

#include "url/idna.h"

#include "base/text.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <unicode/uidna.h>

namespace quorvel::url {

namespace {

struct IdnaDeleter {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Checks that the URL Standard turns off: CheckHyphens false (the three hyphen bits) and
// VerifyDnsLength false (the empty label and the two length bits).
constexpr uint32_t IGNORED_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One converter for the process: ICU documents a UIDNA object as safe to use from several
// threads at once once it is open, and opening one loads the mapping data.
const UIDNA* converter() {
    static const std::unique_ptr<UIDNA, IdnaDeleter> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, IdnaDeleter> opened(
            uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                            &status));
        // ICU's data is part of its library, so only a broken installation fails here; every
        // conversion then fails rather than the process.
        if (U_FAILURE(status))
            opened.reset();
        return opened;
    }();
    return idna.get();
}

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

// With CheckHyphens false, UTS #46 (since version 15.1) refuses a label that begins with "xn--"
// once it is decoded, such as "xn--xn--a-ecp": ICU's older rules leave that to the hyphen check,
// whose bit is ignored here. `ascii` is ICU's valid ToASCII result, so ToUnicode gives back the
// decoded labels.
bool decodes_to_ace_label(const UIDNA* idna, const std::string& ascii) {
    // Punycode never decodes to more code points than it has octets, and each code point takes
    // at most four octets, so the buffer is large enough.
    std::string unicode(ascii.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToUnicodeUTF8(idna, ascii.data(), static_cast<int32_t>(ascii.size()), unicode.data(),
                                static_cast<int32_t>(unicode.size()), &info, &status);
    if (U_FAILURE(status))
        return true;
    std::string_view rest(unicode.data(), static_cast<size_t>(length));
    while (true) {
        const size_t dot = rest.find('.');
        if (starts_with_ace_prefix(rest.substr(0, dot)))
            return true;
        if (dot == std::string_view::npos)
            return false;
        rest.remove_prefix(dot + 1);
    }
}

} // namespace

Result<std::string> uts46_to_ascii(std::string_view domain) {
    // The URL Standard (section 3.3, step 1) takes ASCII input as it is, lowercased, without
    // UTS #46 processing: even a label that starts with "xn--" is not decoded or checked, for web
    // compatibility. In any other domain ICU decodes every ACE label and checks the result as it
    // checks a Unicode label.
    if (is_ascii(domain))
        return ascii_lower(domain);

    const UIDNA* idna = converter();
    if (!idna)
        return fail("UTS #46 processing is not available");
    if (domain.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4))
        return fail("domain is too long");

    // UTS #46 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF since version 15.1; ICU's
    // older data maps it to "ss". Nontransitional processing keeps U+00DF, and both letters are
    // left-to-right, so handing ICU the new mapping's result gives the current answer.
    constexpr std::string_view CAPITAL_SHARP_S = "\xE1\xBA\x9E";
    std::string corrected;
    if (size_t found = domain.find(CAPITAL_SHARP_S); found != std::string_view::npos) {
        size_t at = 0;
        for (; found != std::string_view::npos; found = domain.find(CAPITAL_SHARP_S, at)) {
            corrected.append(domain.substr(at, found - at));
            corrected += "\xC3\x9F";
            at = found + CAPITAL_SHARP_S.size();
        }
        corrected.append(domain.substr(at));
        domain = corrected;
    }

    // The mapping can lengthen the text (U+FDFA alone becomes 18 code points) and Punycode adds
    // to that, so the first guess may be short: ICU then reports the length it needs.
    std::string output(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), output.data(),
                                   static_cast<int32_t>(output.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            output.assign(static_cast<size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status))
            return fail(std::string("domain cannot be processed (") + u_errorName(status) + ")");
        if ((info.errors & ~IGNORED_ERRORS) != 0)
            return fail("domain is not valid under UTS #46 (errors " + std::to_string(info.errors) + ")");
        output.resize(static_cast<size_t>(length));
        // A label with "--" in its third and fourth places may be one that decodes to another
        // ACE label; only the Unicode form shows which.
        if ((info.errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && decodes_to_ace_label(idna, output))
            return fail("domain is not valid under UTS #46 (a label decodes to an ACE label)");
        return output;
    }
    return fail("domain grows without bound");
}

} // namespace quorvel::url
