// The WHATWG URL Standard: the host parser (section 3.5), the
// host serialiser (3.6), the basic URL parser (4.4), the URL serialiser (4.5), origins (4.7)
// and the getters of the URL class (6.1).
//
// The parser works on UTF-8 bytes rather than on code points. That is exact because every
// decision the state machine takes is about ASCII code points, every percent-encode set
// contains every code point above U+007E (so the UTF-8 percent-encoding of a code point is the
// percent-encoding of each of its bytes), and the "pointer" arithmetic of the standard only
// ever moves back over a buffer that was filled from the same bytes.

#include "url/url.h"

#include "base/text.h"
#include "url/idna.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvel::url {

namespace {

// --- Section 1.3: percent-encoded bytes -----------------------------------------------------

// The percent-encode sets of section 1.3, one bit each, for the ASCII range. Every set
// contains the C0 controls and every code point above U+007E, which `in_set` handles.
enum EncodeSet : uint8_t {
    C0_CONTROL_SET = 1 << 0,
    FRAGMENT_SET = 1 << 1,
    QUERY_SET = 1 << 2,
    SPECIAL_QUERY_SET = 1 << 3,
    PATH_SET = 1 << 4,
    USERINFO_SET = 1 << 5,
    COMPONENT_SET = 1 << 6,
};

constexpr std::array<uint8_t, 128> make_encode_table() {
    std::array<uint8_t, 128> table{};
    auto add = [&](std::string_view chars, uint8_t sets) {
        for (char c : chars)
            table[static_cast<unsigned char>(c)] |= sets;
    };
    constexpr uint8_t ALL = C0_CONTROL_SET | FRAGMENT_SET | QUERY_SET | SPECIAL_QUERY_SET | PATH_SET |
                            USERINFO_SET | COMPONENT_SET;
    for (int c = 0; c < 0x20; ++c)
        table[c] = ALL;
    table[0x7F] = ALL;
    // The fragment set: the C0 control set and space, ", <, > and `.
    add(" \"<>`", FRAGMENT_SET);
    // The query set: the C0 control set and space, ", #, < and >.
    add(" \"#<>", QUERY_SET | SPECIAL_QUERY_SET | PATH_SET | USERINFO_SET | COMPONENT_SET);
    // The special-query set adds '.
    add("'", SPECIAL_QUERY_SET);
    // The path set adds ?, ^, `, { and }.
    add("?^`{}", PATH_SET | USERINFO_SET | COMPONENT_SET);
    // The userinfo set adds /, :, ;, =, @, [ to ^ and |.
    add("/:;=@[\\]^|", USERINFO_SET | COMPONENT_SET);
    // The component set adds $ to &, + and ,.
    add("$%&+,", COMPONENT_SET);
    return table;
}

constexpr std::array<uint8_t, 128> ENCODE_TABLE = make_encode_table();

bool in_set(unsigned char c, EncodeSet set) {
    return c >= 0x80 || (ENCODE_TABLE[c] & set) != 0;
}

void percent_encode_byte(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
}

// UTF-8 percent-encodes `c` (one byte of a UTF-8 sequence) into `out` using `set`.
void append_encoded(std::string& out, char c, EncodeSet set) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set))
        percent_encode_byte(out, byte);
    else
        out += c;
}

// The same for a whole text; runs of bytes that need no encoding are appended in one go.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (in_set(byte, set)) {
            out.append(text.data() + run, i - run);
            percent_encode_byte(out, byte);
            run = i + 1;
        }
    }
    out.append(text.data() + run, text.size() - run);
}

// Whether `text` is valid UTF-8, with a fast pass over the ASCII that most input is.
bool is_utf8(std::string_view text) {
    const auto first_non_ascii =
        std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    return first_non_ascii == text.end() ||
           is_valid_utf8(text.substr(static_cast<size_t>(first_non_ascii - text.begin())));
}

// --- Section 4.1: special schemes ------------------------------------------------------------

struct SpecialScheme {
    std::string_view name;
    std::optional<uint16_t> default_port;
};

constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& special : SPECIAL_SCHEMES) {
        if (special.name == scheme)
            return &special;
    }
    return nullptr;
}

bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alphanumeric(int c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
char to_ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (to_ascii_lower(a[i]) != to_ascii_lower(b[i]))
            return false;
    }
    return true;
}

// --- Section 4.2: Windows drive letters ------------------------------------------------------

// A Windows drive letter: an ASCII alpha followed by ":" or "|".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// A normalized Windows drive letter: the second code point is ":".
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// A string starts with a Windows drive letter if its length is at least 2, its first two code
// points are a Windows drive letter, and it has length 2 or its third code point is "/", "\",
// "?" or "#".
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// The first segment of a serialised path ("/a/b" gives "a").
std::string_view first_segment(std::string_view path) {
    if (path.empty())
        return {};
    const size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Section 4.2: single-dot and double-dot URL path segments, with "%2e" in any case for ".".
bool is_single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// --- Section 3.1: forbidden host and domain code points -------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- Section 3.5: host parsing ---------------------------------------------------------------

// The IPv4 number parser. Values that do not fit 32 bits saturate: the IPv4 parser rejects
// every number above 2^32 - 1 anyway, so saturation keeps overflow a failure rather than a wrap.
struct Ipv4Number {
    uint64_t value;
};

std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) {
    // 1. If input is the empty string, then return failure.
    if (input.empty())
        return std::nullopt;
    // 2-4. Choose the radix from a "0x"/"0X" or "0" prefix.
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // 5. If input is the empty string, then return (0, true).
    if (input.empty())
        return Ipv4Number{0};
    // 6-7. Every code point must be a radix-R digit; compute the value.
    constexpr uint64_t SATURATED = uint64_t{1} << 40;
    uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (digit >= radix)
            return std::nullopt;
        value = std::min(value * radix + digit, SATURATED);
    }
    return Ipv4Number{value};
}

// Section 3.5, "ends in a number checker".
bool ends_in_a_number(std::string_view input) {
    // 1-2. Split on ".", dropping one trailing empty part when there are others.
    if (!input.empty() && input.back() == '.') {
        if (input.size() == 1)
            return false;
        input.remove_suffix(1);
    }
    // 3. Let last be the last item in parts.
    const size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // 4. If last is non-empty and contains only ASCII digits, then return true.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
        return true;
    // 5. If parsing last as an IPv4 number does not return failure, then return true.
    return parse_ipv4_number(last).has_value();
}

// Section 3.5, "IPv4 parser".
Result<Ipv4> parse_ipv4(std::string_view input) {
    // 1-2. Split on "."; a trailing empty part is dropped when there are others.
    std::array<uint64_t, 4> numbers{};
    size_t count = 0;
    if (!input.empty() && input.back() == '.' && input.size() > 1)
        input.remove_suffix(1);
    size_t start = 0;
    for (;;) {
        const size_t dot = input.find('.', start);
        const std::string_view part =
            input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // 3. If parts's size is greater than 4, return failure.
        if (count == 4)
            return fail("IPv4 address has more than four parts");
        // 5. Parse each part; a failure is a failure of the whole.
        auto number = parse_ipv4_number(part);
        if (!number)
            return fail("IPv4 address part is not a number");
        numbers[count++] = number->value;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // 7. If any but the last item in numbers is greater than 255, then return failure.
    for (size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255)
            return fail("IPv4 address part is out of range");
    }
    // 8. If the last item in numbers is greater than or equal to 256^(5 - numbers's size), then
    //    return failure.
    const uint64_t last = numbers[count - 1];
    if (last >= (uint64_t{1} << (8 * (5 - count))))
        return fail("IPv4 address is out of range");
    // 9-10. The last number fills the low bytes; each earlier number is one byte from the top.
    uint64_t ipv4 = last;
    for (size_t i = 0; i + 1 < count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return Ipv4{static_cast<uint32_t>(ipv4)};
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Section 3.5, "IPv6 parser". `c` reads EOF as -1.
Result<Ipv6> parse_ipv6(std::string_view input) {
    // 1-4.
    std::array<uint16_t, 8> address{};
    size_t piece_index = 0;
    std::optional<size_t> compress;
    size_t pointer = 0;
    auto c = [&]() -> int {
        return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : -1;
    };
    auto remaining_starts_with = [&](char ch) {
        return pointer + 1 < input.size() && input[pointer + 1] == ch;
    };

    // 5. A leading "::".
    if (c() == ':') {
        if (!remaining_starts_with(':'))
            return fail("IPv6 address starts with a single colon");
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    // 6. Main loop.
    while (c() != -1) {
        // 6.1.
        if (piece_index == 8)
            return fail("IPv6 address has too many pieces");
        // 6.2. A "::" compresses.
        if (c() == ':') {
            if (compress)
                return fail("IPv6 address is compressed twice");
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        // 6.3-6.4. Up to four hexadecimal digits.
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && c() != -1 && hex_digit_value(static_cast<char>(c())) >= 0) {
            value = value * 0x10 + static_cast<unsigned>(hex_digit_value(static_cast<char>(c())));
            ++pointer;
            ++length;
        }
        // 6.5. An embedded IPv4 address.
        if (c() == '.') {
            if (length == 0)
                return fail("IPv4 part of an IPv6 address is empty");
            pointer -= length;
            if (piece_index > 6)
                return fail("IPv4 part of an IPv6 address comes too late");
            int numbers_seen = 0;
            while (c() != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return fail("IPv4 part of an IPv6 address is malformed");
                }
                if (!is_ascii_digit(c()))
                    return fail("IPv4 part of an IPv6 address is malformed");
                while (is_ascii_digit(c())) {
                    const unsigned number = static_cast<unsigned>(c() - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return fail("IPv4 part of an IPv6 address has a leading zero");
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return fail("IPv4 part of an IPv6 address is out of range");
                    ++pointer;
                }
                address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return fail("IPv4 part of an IPv6 address is too short");
            break;
        }
        // 6.6-6.7.
        if (c() == ':') {
            ++pointer;
            if (c() == -1)
                return fail("IPv6 address ends in a colon");
        } else if (c() != -1) {
            return fail("IPv6 address holds an invalid code point");
        }
        // 6.8-6.9.
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    // 7. Move the pieces after the compression to the end.
    if (compress) {
        size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // 8.
        return fail("IPv6 address is too short");
    }
    return Ipv6{address};
}

// Section 3.5, "opaque-host parser".
Result<Host> parse_opaque_host(std::string_view input) {
    // 1. If input contains a forbidden host code point, return failure.
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
            return fail("host holds a forbidden code point");
    }
    // 3. Return the UTF-8 percent-encoding of input using the C0 control percent-encode set. The
    //    empty string is the empty host ("sc:///path").
    if (input.empty())
        return EmptyHost{};
    std::string out;
    out.reserve(input.size());
    append_encoded(out, input, C0_CONTROL_SET);
    return OpaqueHost{std::move(out)};
}

// Section 3.3, "domain to ASCII" with beStrict false.
Result<std::string> domain_to_ascii(std::string_view domain) {
    // 1. UTS #46 ToASCII. For ASCII input without a label starting with "xn--", the standard
    //    notes that this is ASCII lowercasing; anything else goes through IDNA processing.
    auto result = uts46_to_ascii(domain);
    // 2. If result is a failure value, return failure.
    if (!result)
        return result;
    // 3. If result is the empty string, return failure.
    if (result->empty())
        return fail("domain is empty");
    // 4. If result contains a forbidden domain code point, return failure.
    for (char c : *result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return fail("domain holds a forbidden code point");
    }
    return result;
}

// Section 3.6, "IPv6 serializer".
void serialize_ipv6(std::string& output, const std::array<uint16_t, 8>& address) {
    // 2. compress: the first of the longest runs (longer than one) of zero pieces.
    std::optional<size_t> compress;
    size_t best_length = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - i > best_length) {
            best_length = end - i;
            compress = i;
        }
        i = end;
    }
    // 3-4.
    static constexpr char HEX[] = "0123456789abcdef";
    bool ignore0 = false;
    for (size_t piece_index = 0; piece_index < 8; ++piece_index) {
        if (ignore0 && address[piece_index] == 0)
            continue;
        ignore0 = false;
        if (compress == piece_index) {
            output += piece_index == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // The shortest lowercase hexadecimal form of the piece.
        const uint16_t piece = address[piece_index];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                output += HEX[digit];
                started = true;
            }
        }
        if (piece_index != 7)
            output += ':';
    }
}

void append_host(std::string& output, const Host& host) {
    struct Visitor {
        std::string& output;
        void operator()(const Domain& d) const { output += d.name; }
        void operator()(const Ipv4& ip) const {
            // Section 3.6, "IPv4 serializer": four decimal numbers joined by ".".
            for (int i = 3; i >= 0; --i) {
                output += std::to_string((ip.address >> (8 * i)) & 0xFF);
                if (i != 0)
                    output += '.';
            }
        }
        void operator()(const Ipv6& ip) const {
            output += '[';
            serialize_ipv6(output, ip.pieces);
            output += ']';
        }
        void operator()(const OpaqueHost& h) const { output += h.text; }
        void operator()(const EmptyHost&) const {}
    };
    std::visit(Visitor{output}, host);
}

} // namespace

Result<Host> parse_host(std::string_view input, bool is_opaque) {
    // 1. A bracketed IPv6 address.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return fail("IPv6 address has no closing bracket");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return tl::unexpected(std::move(address.error()));
        return *address;
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (is_opaque)
        return parse_opaque_host(input);
    // 3. Assert: input is not the empty string. Callers guarantee it; an empty input reaches
    //    domain to ASCII, which refuses it.
    // 4. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding
    //    of input.
    std::string domain =
        input.find('%') == std::string_view::npos ? std::string(input) : percent_decode_bytes(input);
    if (!is_utf8(domain))
        domain = utf8_lossy(domain);
    // 5-6. Let asciiDomain be the result of running domain to ASCII with domain and false.
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain)
        return tl::unexpected(std::move(ascii_domain.error()));
    // 7. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
    if (ends_in_a_number(*ascii_domain)) {
        auto address = parse_ipv4(*ascii_domain);
        if (!address)
            return tl::unexpected(std::move(address.error()));
        return *address;
    }
    // 8. Return asciiDomain.
    return Domain{std::move(*ascii_domain)};
}

std::string serialize_host(const Host& host) {
    std::string output;
    append_host(output, host);
    return output;
}

// --- Section 4.4: the basic URL parser -------------------------------------------------------

class Parser {
  public:
    Parser(std::string_view input, const Url* base) : m_base(base) { preprocess(input); }

    Result<Url> run();

  private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    static constexpr int END_OF_INPUT = -1;

    void preprocess(std::string_view input);

    int c() const {
        return m_pointer >= 0 && static_cast<size_t>(m_pointer) < m_input.size()
                   ? static_cast<unsigned char>(m_input[static_cast<size_t>(m_pointer)])
                   : END_OF_INPUT;
    }
    // The "remaining" of the standard: what follows the code point at the pointer.
    std::string_view remaining() const {
        const size_t next = static_cast<size_t>(m_pointer) + 1;
        return next <= m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
    }
    std::string_view from_pointer() const {
        const size_t at = static_cast<size_t>(m_pointer);
        return at <= m_input.size() ? std::string_view(m_input).substr(at) : std::string_view();
    }
    bool special() const { return m_special; }
    // Every assignment of the scheme goes through here, so that special() is a flag test in the
    // per-code-point loop.
    void set_scheme(std::string scheme) {
        m_url.m_scheme = std::move(scheme);
        m_special = find_special(m_url.m_scheme) != nullptr;
    }
    bool is_special_slash(int ch) const { return ch == '/' || (ch == '\\' && special()); }
    void shorten_path();

    std::string m_input;
    const Url* m_base;
    Url m_url;
    std::string m_buffer;
    ptrdiff_t m_pointer = 0;
    bool m_special = false;
};

void Parser::preprocess(std::string_view input) {
    // Section 4.4, steps 1.2-1.3: strip leading and trailing C0 control or space.
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && c0_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && c0_or_space(input.back()))
        input.remove_suffix(1);
    // Step 2 removes every ASCII tab or newline. Invalid UTF-8 is read as the standard's decode
    // reads it, one U+FFFD per maximal invalid subsequence.
    const bool valid = is_utf8(input);
    const std::string decoded = valid ? std::string() : utf8_lossy(input);
    const std::string_view text = valid ? input : std::string_view(decoded);
    const bool has_tab_or_newline =
        std::any_of(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    if (!has_tab_or_newline) {
        m_input.assign(text);
        return;
    }
    m_input.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            m_input += c;
    }
}

// Section 4.2, "shorten a URL's path".
void Parser::shorten_path() {
    std::string& path = m_url.m_path;
    const size_t last = path.rfind('/');
    if (last == std::string::npos)
        return;
    // 3. A lone normalized Windows drive letter of a file URL stays.
    if (m_url.m_scheme == "file" && last == 0 &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1)))
        return;
    // 4. Remove path's last item, if any.
    path.resize(last);
}

Result<Url> Parser::run() {
    State state = State::SchemeStart;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const Url* base = m_base;

    // The last step: run the state machine, one code point per iteration.
    for (;; ++m_pointer) {
        const int ch = c();
        switch (state) {
        case State::SchemeStart:
            // 1. An ASCII alpha starts a scheme.
            if (is_ascii_alpha(ch)) {
                m_buffer += to_ascii_lower(static_cast<char>(ch));
                state = State::Scheme;
            } else {
                // 2. Otherwise there is no scheme; reread this code point.
                state = State::NoScheme;
                --m_pointer;
            }
            break;

        case State::Scheme:
            // 1. ASCII alphanumeric, "+", "-" or "." continues the scheme.
            if (is_ascii_alphanumeric(ch) || ch == '+' || ch == '-' || ch == '.') {
                m_buffer += to_ascii_lower(static_cast<char>(ch));
            } else if (ch == ':') {
                // 2. ":" ends it.
                set_scheme(std::move(m_buffer));
                m_buffer.clear();
                if (m_url.m_scheme == "file") {
                    // 2.6.
                    state = State::File;
                } else if (special() && base && base->m_scheme == m_url.m_scheme) {
                    // 2.7. The base's scheme is special too, because it equals this one.
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    // 2.8.
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    // 2.9.
                    state = State::PathOrAuthority;
                    ++m_pointer;
                } else {
                    // 2.10. An opaque path.
                    m_url.m_opaque_path.emplace();
                    state = State::OpaquePath;
                }
            } else {
                // 3. Not a scheme after all: start over from the first code point.
                m_buffer.clear();
                state = State::NoScheme;
                m_pointer = -1;
            }
            break;

        case State::NoScheme:
            // 1. Without a scheme, a base URL is needed, and one with an opaque path only
            //    takes a fragment.
            if (!base || (base->m_opaque_path && ch != '#'))
                return fail("relative URL without a base");
            if (base->m_opaque_path && ch == '#') {
                // 2.
                set_scheme(base->m_scheme);
                m_url.m_opaque_path = base->m_opaque_path;
                m_url.m_query = base->m_query;
                m_url.m_fragment.emplace();
                state = State::Fragment;
            } else if (base->m_scheme != "file") {
                // 3.
                state = State::Relative;
                --m_pointer;
            } else {
                // 4.
                state = State::File;
                --m_pointer;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (ch == '/' && remaining().starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++m_pointer;
            } else {
                state = State::Relative;
                --m_pointer;
            }
            break;

        case State::PathOrAuthority:
            if (ch == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --m_pointer;
            }
            break;

        case State::Relative:
            // 1-2. The scheme comes from the base, which is not a file URL here.
            set_scheme(base->m_scheme);
            if (is_special_slash(ch)) {
                // 3-4.
                state = State::RelativeSlash;
            } else {
                // 5. Everything up to the path comes from the base.
                m_url.m_username = base->m_username;
                m_url.m_password = base->m_password;
                m_url.m_host = base->m_host;
                m_url.m_port = base->m_port;
                m_url.m_path = base->m_path;
                m_url.m_query = base->m_query;
                if (ch == '?') {
                    m_url.m_query.emplace();
                    state = State::Query;
                } else if (ch == '#') {
                    m_url.m_fragment.emplace();
                    state = State::Fragment;
                } else if (ch != END_OF_INPUT) {
                    m_url.m_query.reset();
                    shorten_path();
                    state = State::Path;
                    --m_pointer;
                }
            }
            break;

        case State::RelativeSlash:
            if (special() && (ch == '/' || ch == '\\')) {
                // 1.
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (ch == '/') {
                // 2.
                state = State::Authority;
            } else {
                // 3. The authority comes from the base.
                m_url.m_username = base->m_username;
                m_url.m_password = base->m_password;
                m_url.m_host = base->m_host;
                m_url.m_port = base->m_port;
                state = State::Path;
                --m_pointer;
            }
            break;

        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (ch == '/' && remaining().starts_with('/'))
                ++m_pointer;
            else
                --m_pointer;
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (ch != '/' && ch != '\\') {
                state = State::Authority;
                --m_pointer;
            }
            break;

        case State::Authority:
            if (ch == '@') {
                // 1. Everything so far was credentials; a second "@" belongs to them too.
                if (at_sign_seen)
                    m_buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char code_point : m_buffer) {
                    if (code_point == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? m_url.m_password : m_url.m_username, code_point,
                                   USERINFO_SET);
                }
                m_buffer.clear();
            } else if (ch == END_OF_INPUT || ch == '/' || ch == '?' || ch == '#' ||
                       (special() && ch == '\\')) {
                // 2. The authority ends: reread it from its start as the host.
                if (at_sign_seen && m_buffer.empty())
                    return fail("credentials without a host");
                m_pointer -= static_cast<ptrdiff_t>(m_buffer.size()) + 1;
                m_buffer.clear();
                state = State::Host;
            } else {
                // 3.
                m_buffer += static_cast<char>(ch);
            }
            break;

        case State::Host:
            if (ch == ':' && !inside_brackets) {
                // 2. A port follows.
                if (m_buffer.empty())
                    return fail("port without a host");
                auto host = parse_host(m_buffer, !special());
                if (!host)
                    return tl::unexpected(std::move(host.error()));
                m_url.m_host = std::move(*host);
                m_buffer.clear();
                state = State::Port;
            } else if (ch == END_OF_INPUT || ch == '/' || ch == '?' || ch == '#' ||
                       (special() && ch == '\\')) {
                // 3. The host ends.
                --m_pointer;
                if (special() && m_buffer.empty())
                    return fail("special URL without a host");
                auto host = parse_host(m_buffer, !special());
                if (!host)
                    return tl::unexpected(std::move(host.error()));
                m_url.m_host = std::move(*host);
                m_buffer.clear();
                state = State::PathStart;
            } else {
                // 4.
                if (ch == '[')
                    inside_brackets = true;
                if (ch == ']')
                    inside_brackets = false;
                m_buffer += static_cast<char>(ch);
            }
            break;

        case State::Port:
            if (is_ascii_digit(ch)) {
                // 1.
                m_buffer += static_cast<char>(ch);
            } else if (ch == END_OF_INPUT || ch == '/' || ch == '?' || ch == '#' ||
                       (special() && ch == '\\')) {
                // 2.
                if (!m_buffer.empty()) {
                    uint32_t port = 0;
                    for (char digit : m_buffer) {
                        port = port * 10 + static_cast<uint32_t>(digit - '0');
                        if (port > 65535)
                            return fail("port is out of range");
                    }
                    const SpecialScheme* scheme = find_special(m_url.m_scheme);
                    if (scheme && scheme->default_port == port)
                        m_url.m_port.reset();
                    else
                        m_url.m_port = static_cast<uint16_t>(port);
                    m_buffer.clear();
                }
                state = State::PathStart;
                --m_pointer;
            } else {
                // 3.
                return fail("port is not a number");
            }
            break;

        case State::File:
            // 1-2.
            set_scheme("file");
            m_url.m_host = EmptyHost{};
            if (ch == '/' || ch == '\\') {
                // 3.
                state = State::FileSlash;
            } else if (base && base->m_scheme == "file") {
                // 4. Relative to a file base.
                m_url.m_host = base->m_host;
                m_url.m_path = base->m_path;
                m_url.m_query = base->m_query;
                if (ch == '?') {
                    m_url.m_query.emplace();
                    state = State::Query;
                } else if (ch == '#') {
                    m_url.m_fragment.emplace();
                    state = State::Fragment;
                } else if (ch != END_OF_INPUT) {
                    m_url.m_query.reset();
                    if (!starts_with_windows_drive_letter(from_pointer()))
                        shorten_path();
                    else
                        m_url.m_path.clear();
                    state = State::Path;
                    --m_pointer;
                }
            } else {
                // 5.
                state = State::Path;
                --m_pointer;
            }
            break;

        case State::FileSlash:
            if (ch == '/' || ch == '\\') {
                // 1.
                state = State::FileHost;
            } else {
                // 2.
                if (base && base->m_scheme == "file") {
                    m_url.m_host = base->m_host;
                    const std::string_view base_first = first_segment(base->m_path);
                    if (!starts_with_windows_drive_letter(from_pointer()) && !base->m_path.empty() &&
                        is_normalized_windows_drive_letter(base_first)) {
                        m_url.m_path += '/';
                        m_url.m_path += base_first;
                    }
                }
                state = State::Path;
                --m_pointer;
            }
            break;

        case State::FileHost:
            if (ch == END_OF_INPUT || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                // 1.
                --m_pointer;
                if (is_windows_drive_letter(m_buffer)) {
                    // 1.1. The buffer is not reset: the path state takes the drive letter over.
                    state = State::Path;
                } else if (m_buffer.empty()) {
                    // 1.2.
                    m_url.m_host = EmptyHost{};
                    state = State::PathStart;
                } else {
                    // 1.3.
                    auto host = parse_host(m_buffer, false);
                    if (!host)
                        return tl::unexpected(std::move(host.error()));
                    if (const auto* domain = std::get_if<Domain>(&*host);
                        domain && domain->name == "localhost")
                        *host = EmptyHost{};
                    m_url.m_host = std::move(*host);
                    m_buffer.clear();
                    state = State::PathStart;
                }
            } else {
                // 2.
                m_buffer += static_cast<char>(ch);
            }
            break;

        case State::PathStart:
            if (special()) {
                // 1.
                state = State::Path;
                if (ch != '/' && ch != '\\')
                    --m_pointer;
            } else if (ch == '?') {
                // 2.
                m_url.m_query.emplace();
                state = State::Query;
            } else if (ch == '#') {
                // 3.
                m_url.m_fragment.emplace();
                state = State::Fragment;
            } else if (ch != END_OF_INPUT) {
                // 4.
                state = State::Path;
                if (ch != '/')
                    --m_pointer;
            }
            break;

        case State::Path:
            if (ch == END_OF_INPUT || is_special_slash(ch) || ch == '?' || ch == '#') {
                // 1. A segment ends.
                const bool slash = is_special_slash(ch);
                if (is_double_dot(m_buffer)) {
                    // 1.2.
                    shorten_path();
                    if (!slash)
                        m_url.m_path += '/';
                } else if (is_single_dot(m_buffer)) {
                    // 1.3.
                    if (!slash)
                        m_url.m_path += '/';
                } else {
                    // 1.4. The first segment of a file URL may be a drive letter, written with ":".
                    if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(m_buffer))
                        m_buffer[1] = ':';
                    m_url.m_path += '/';
                    m_url.m_path += m_buffer;
                }
                // 1.5.
                m_buffer.clear();
                if (ch == '?') {
                    m_url.m_query.emplace();
                    state = State::Query;
                } else if (ch == '#') {
                    m_url.m_fragment.emplace();
                    state = State::Fragment;
                }
            } else {
                // 2. A run of code points that end no segment and need no encoding is copied in
                //    one go ("?" and "#" are in the path percent-encode set, so they end the run).
                const size_t start = static_cast<size_t>(m_pointer);
                size_t end = start;
                while (end < m_input.size()) {
                    const auto byte = static_cast<unsigned char>(m_input[end]);
                    if (byte == '/' || (byte == '\\' && special()) || in_set(byte, PATH_SET))
                        break;
                    ++end;
                }
                if (end > start) {
                    m_buffer.append(m_input, start, end - start);
                    m_pointer = static_cast<ptrdiff_t>(end) - 1;
                } else {
                    append_encoded(m_buffer, static_cast<char>(ch), PATH_SET);
                }
            }
            break;

        case State::OpaquePath:
            if (ch == '?') {
                // 1.
                m_url.m_query.emplace();
                state = State::Query;
            } else if (ch == '#') {
                // 2.
                m_url.m_fragment.emplace();
                state = State::Fragment;
            } else if (ch == ' ') {
                // 3. A space right before a query or fragment is encoded, so that it survives
                //    serialising and reparsing.
                const std::string_view rest = remaining();
                if (rest.starts_with('?') || rest.starts_with('#'))
                    *m_url.m_opaque_path += "%20";
                else
                    *m_url.m_opaque_path += ' ';
            } else if (ch != END_OF_INPUT) {
                // 4. Encoded up to the next code point that the steps above treat apart.
                const size_t start = static_cast<size_t>(m_pointer);
                size_t end = start;
                while (end < m_input.size() && m_input[end] != '?' && m_input[end] != '#' &&
                       m_input[end] != ' ')
                    ++end;
                append_encoded(*m_url.m_opaque_path, std::string_view(m_input).substr(start, end - start),
                               C0_CONTROL_SET);
                m_pointer = static_cast<ptrdiff_t>(end) - 1;
            }
            break;

        case State::Query:
            if (ch == '#' || ch == END_OF_INPUT) {
                // 2.
                append_encoded(*m_url.m_query, m_buffer, special() ? SPECIAL_QUERY_SET : QUERY_SET);
                m_buffer.clear();
                if (ch == '#') {
                    m_url.m_fragment.emplace();
                    state = State::Fragment;
                }
            } else {
                // 3. Everything up to the next "#" goes into the buffer at once.
                const size_t start = static_cast<size_t>(m_pointer);
                const size_t end = std::min(m_input.find('#', start), m_input.size());
                m_buffer.append(m_input, start, end - start);
                m_pointer = static_cast<ptrdiff_t>(end) - 1;
            }
            break;

        case State::Fragment:
            // 1. The fragment runs to the end of the input, so it is encoded in one go.
            if (ch != END_OF_INPUT) {
                append_encoded(*m_url.m_fragment,
                               std::string_view(m_input).substr(static_cast<size_t>(m_pointer)),
                               FRAGMENT_SET);
                m_pointer = static_cast<ptrdiff_t>(m_input.size()) - 1;
            }
            break;
        }

        // "If after a run pointer points to the EOF code point, go to the next step."
        if (m_pointer >= static_cast<ptrdiff_t>(m_input.size()))
            break;
    }
    return std::move(m_url);
}

// --- Section 4.5: URL serializing, section 6.1: the URL class's getters -----------------------

bool Url::is_special() const {
    return find_special(m_scheme) != nullptr;
}

std::string Url::href() const {
    // 1.
    std::string output = m_scheme;
    output += ':';
    // 2. The authority.
    if (m_host) {
        output += "//";
        if (!m_username.empty() || !m_password.empty()) {
            output += m_username;
            if (!m_password.empty()) {
                output += ':';
                output += m_password;
            }
            output += '@';
        }
        append_host(output, *m_host);
        if (m_port) {
            output += ':';
            output += std::to_string(*m_port);
        }
    }
    // 3. Without a host, a path whose first segment is empty would read as an authority.
    if (!m_host && !m_opaque_path && m_path.starts_with("//"))
        output += "/.";
    // 4.
    output += pathname();
    // 5-6.
    if (m_query) {
        output += '?';
        output += *m_query;
    }
    if (m_fragment) {
        output += '#';
        output += *m_fragment;
    }
    return output;
}

std::string Url::origin() const {
    // Section 4.7, "origin".
    if (m_scheme == "blob") {
        // The blob URL store is not ours: the origin is that of the URL in the path, when it is
        // an http or https URL.
        auto path_url = parse(pathname());
        if (path_url && (path_url->m_scheme == "http" || path_url->m_scheme == "https"))
            return path_url->origin();
        return "null";
    }
    if (m_scheme == "ftp" || m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" ||
        m_scheme == "wss") {
        // The serialisation of a tuple origin.
        std::string output = m_scheme;
        output += "://";
        append_host(output, *m_host);
        if (m_port) {
            output += ':';
            output += std::to_string(*m_port);
        }
        return output;
    }
    // File URLs and every other scheme have an opaque origin.
    return "null";
}

std::string Url::protocol() const {
    return m_scheme + ":";
}
std::string Url::username() const {
    return m_username;
}
std::string Url::password() const {
    return m_password;
}

std::string Url::host() const {
    if (!m_host)
        return {};
    std::string output = serialize_host(*m_host);
    if (m_port) {
        output += ':';
        output += std::to_string(*m_port);
    }
    return output;
}

std::string Url::hostname() const {
    return m_host ? serialize_host(*m_host) : std::string();
}
std::string Url::port() const {
    return m_port ? std::to_string(*m_port) : std::string();
}

std::string Url::pathname() const {
    // Section 4.5, "URL path serializer".
    if (m_opaque_path)
        return *m_opaque_path;
    return m_path;
}

std::string Url::search() const {
    return m_query && !m_query->empty() ? "?" + *m_query : std::string();
}
std::string Url::hash() const {
    return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string();
}

Result<Url> parse(std::string_view input, const Url* base) {
    return Parser(input, base).run();
}

} // namespace quorvel::url
