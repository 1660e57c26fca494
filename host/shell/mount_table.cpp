#include "shell/mount_table.h"

#include "base/lexical_path.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quorvel::shell {

namespace {

// A mount point as mountinfo writes it: a blank, a tab, a line break and a backslash are written
// as a backslash and three octal digits.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t at) {
            return at < field.size() && field[at] >= '0' && field[at] <= '7';
        };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

std::vector<MountTable::Mount> MountTable::parse(std::string_view text) {
    std::vector<Mount> mounts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // "<id> <parent id> <major:minor> <root> <mount point> <options> ..."
        std::string_view fields[5];
        size_t at = 0;
        size_t count = 0;
        for (; count < 5 && at <= line.size(); ++count) {
            size_t blank = line.find(' ', at);
            if (blank == std::string_view::npos)
                blank = line.size();
            fields[count] = line.substr(at, blank - at);
            at = blank + 1;
        }
        if (count < 5 || fields[0].empty() || fields[4].empty() || fields[4].front() != '/')
            continue;
        int id = 0;
        bool number = fields[0].size() <= 9;
        for (const char c : fields[0]) {
            number = number && c >= '0' && c <= '9';
            id = id * 10 + (c - '0');
        }
        if (!number)
            continue;
        mounts.push_back(Mount{id, lexically_normal(unescape(fields[4]))});
    }
    // A later line lies over an earlier one at the same point: the topmost comes first, and a
    // longer point before a shorter one, so the first that prefixes a path is the one it lies on.
    std::reverse(mounts.begin(), mounts.end());
    std::stable_sort(mounts.begin(), mounts.end(),
                     [](const Mount& a, const Mount& b) { return a.point.size() > b.point.size(); });
    return mounts;
}

int MountTable::find(const std::vector<Mount>& mounts, std::string_view path) {
    std::string copy;
    const std::string_view normal =
        is_lexically_normal(path) ? path : std::string_view(copy = lexically_normal(path));
    for (const Mount& mount : mounts) {
        if (lexically_inside(normal, mount.point))
            return mount.id;
    }
    return -1;
}

Result<std::unique_ptr<MountTable>> MountTable::open(const char* file) {
    UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return fail(std::string("cannot open ") + file + ": " + Error::from_errno(errno).text());
    std::unique_ptr<MountTable> table(new MountTable(std::move(fd)));
    if (auto read = table->read(); !read)
        return tl::unexpected(std::move(read.error()));
    return table;
}

Result<void> MountTable::read() {
    std::string text;
    char buffer[16384];
    if (::lseek(m_fd.get(), 0, SEEK_SET) != 0)
        return fail("cannot read the mount table: " + Error::from_errno(errno).text());
    for (;;) {
        const ssize_t got = ::read(m_fd.get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail("cannot read the mount table: " + Error::from_errno(errno).text());
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    m_mounts = parse(text);
    return {};
}

int MountTable::mount_of(std::string_view path) {
    std::lock_guard lock(m_mutex);
    // The kernel marks the file with POLLPRI once after each change of the process's mounts (and
    // a poll takes the mark away), so a look-up costs one poll and no reading while nothing
    // changes. A table that cannot be read again stays as it was.
    pollfd changed{m_fd.get(), POLLPRI, 0};
    if (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0)
        (void)read();
    return find(m_mounts, path);
}

} // namespace quorvel::shell
