#pragma once

// UTS #46 processing for the URL Standard's "domain to ASCII" (section 3.3).

#include "base/result.h"

#include <string>
#include <string_view>

namespace quorvel::url {

// UTS #46 ToASCII with the flags the URL Standard uses when it is not strict: CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength false; CheckBidi, CheckJoiners true; nontransitional.
// `domain` is UTF-8 without invalid sequences. The result may still hold forbidden domain code
// points: rejecting those is the caller's step.
[[nodiscard]] Result<std::string> uts46_to_ascii(std::string_view domain);

} // namespace quorvel::url
