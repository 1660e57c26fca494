#include "base/save_steps.h"

#include "base/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace quorvel::save_steps {

// The digits come from a generator of each thread's own, seeded once from the system, since a
// system call for every name is a noticeable part of writing a small file.
std::string random_tag() {
    thread_local uint64_t state = [] {
        uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            // Uniqueness comes from the exclusive creation and linkat's refusal of a taken name,
            // not from the randomness: a weak seed costs only retries.
            static std::atomic<uint64_t> counter{0};
            seed = static_cast<uint64_t>(::getpid()) << 32 ^ counter.fetch_add(1);
        }
        return seed;
    }();
    // splitmix64
    state += 0x9E3779B97F4A7C15u;
    uint64_t mixed = state;
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9u;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
    const auto value = static_cast<uint32_t>((mixed ^ (mixed >> 31)) >> 32);
    std::string tag = "qv-";
    for (int shift = 28; shift >= 0; shift -= 4)
        tag += "0123456789abcdef"[(value >> shift) & 0xF];
    return tag;
}

int flush(int fd) {
    if (::fsync(fd) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

int flush_folder(int dir_fd) {
    if (dir_fd != AT_FDCWD) {
        if (const int code = flush(dir_fd); code != EBADF)
            return code;
    }
    // AT_FDCWD, or an O_PATH descriptor, which fsync refuses.
    const UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return errno;
    return flush(folder.get());
}

} // namespace quorvel::save_steps
