#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace quorvel {

// An ordinary failure: a text meant for whoever asked (the page, a log line, a test).
class Error {
  public:
    Error() = default;
    explicit Error(std::string text) : m_text(std::move(text)) {}

    // The system's message for an operating-system error code, followed by " (os error N)"; for
    // NOT_REGULAR_FILE (base/file_kind.h) the words "not a regular file".
    static Error from_errno(int code);

    const std::string& text() const { return m_text; }
    bool operator==(const Error&) const = default;

  private:
    std::string m_text;
};

template <class T> using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string text) {
    return tl::unexpected(Error(std::move(text)));
}

} // namespace quorvel
