#pragma once

#include <string_view>

// The short codes with which an image download fails. The page turns each into its own message,
// so these texts are part of the command protocol and are never built anywhere else.
namespace quorvel::fetch::codes {

inline constexpr std::string_view SCHEME = "scheme";
inline constexpr std::string_view BLOCKED = "blocked";
inline constexpr std::string_view REDIRECTS = "redirects";
inline constexpr std::string_view TIMEOUT = "timeout";
inline constexpr std::string_view TOO_BIG = "too-big";
inline constexpr std::string_view HTML = "html";
inline constexpr std::string_view NOT_IMAGE = "not-image";
inline constexpr std::string_view HTTP_PREFIX = "http:";
inline constexpr std::string_view NET_PREFIX = "net:";

} // namespace quorvel::fetch::codes
