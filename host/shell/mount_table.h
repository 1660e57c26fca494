#pragma once

// Which file system a path lies on, told from the process's mount table alone: asking the file
// system itself (a stat of the path) would wait for good on a share that stopped answering, which
// is exactly the file system a caller wants to tell apart.

#include "base/result.h"
#include "base/unique_fd.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

class MountTable {
  public:
    struct Mount {
        int id = 0;        // the mount's id, unique among the mounts that exist at one time
        std::string point; // where it is mounted, as an absolute path
        bool operator==(const Mount&) const = default;
    };

    // The mounts a mountinfo text lists (proc(5)), the topmost of stacked mounts first and longer
    // mount points before shorter ones. Lines that cannot be read are left out.
    static std::vector<Mount> parse(std::string_view text);

    // The id of the mount whose point is the longest leading run of the components of `path`
    // (absolute; ".", ".." and repeated separators are taken lexically, links are not followed),
    // from `mounts` as `parse` orders them; -1 when none is.
    static int find(const std::vector<Mount>& mounts, std::string_view path);

    // The table of `file` (the process's own is /proc/self/mountinfo), read now and read again
    // whenever the system reports that the mounts have changed. Fails when the file cannot be
    // opened or read.
    [[nodiscard]] static Result<std::unique_ptr<MountTable>> open(const char* file);

    // `find` on the table as it is now. Any thread.
    int mount_of(std::string_view path);

  private:
    explicit MountTable(UniqueFd fd) : m_fd(std::move(fd)) {}
    [[nodiscard]] Result<void> read();

    std::mutex m_mutex; // held for a poll of the file, its reading and a look-up; never a file system's
    UniqueFd m_fd;
    std::vector<Mount> m_mounts;
};

} // namespace quorvel::shell
