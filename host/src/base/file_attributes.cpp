#include "base/file_attributes.h"

#include "base/result.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/xattr.h>
#include <unistd.h>

namespace quorvel {

namespace {

constexpr const char* ACCESS_LIST = "system.posix_acl_access";
constexpr std::string_view USER_PREFIX = "user.";

// The access list's extended attribute as the kernel stores it (linux/posix_acl_xattr.h): a
// little-endian version number, then eight bytes per entry: tag, permission bits and id.
constexpr uint32_t LIST_VERSION = 2;
constexpr size_t HEADER_SIZE = 4;
constexpr size_t ENTRY_SIZE = 8;
constexpr uint16_t USER_OBJ = 0x01;
constexpr uint16_t USER = 0x02;
constexpr uint16_t GROUP_OBJ = 0x04;
constexpr uint16_t GROUP = 0x08;
constexpr uint16_t MASK = 0x10;
constexpr uint16_t OTHER = 0x20;

uint32_t read_le(std::string_view bytes, size_t at, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

void write_le(std::string& out, uint32_t value, size_t size) {
    for (size_t i = 0; i < size; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Fills `out` from a call that copies into a buffer (llistxattr, lgetxattr): a small buffer first,
// then the size the kernel reports, again while the value grows meanwhile. Gives 0 or the error.
template <class Call> int read_sized(std::string& out, Call call) {
    out.resize(256);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t filled = call(out.data(), out.size());
        if (filled >= 0) {
            out.resize(static_cast<size_t>(filled));
            return 0;
        }
        if (errno != ERANGE)
            return errno;
        const ssize_t needed = call(nullptr, 0);
        if (needed < 0)
            return errno;
        // Never a size of 0, which would only ask for the size again.
        out.resize(static_cast<size_t>(needed) + 64);
    }
    return ERANGE;
}

std::string error_text(int code) {
    return Error::from_errno(code).text();
}

} // namespace

FileAttributes FileAttributes::of(int dir_fd, const std::string& name, const struct stat& info) {
    FileAttributes attributes;
    attributes.m_info = info;
    // No call reads the attributes of a name in a folder held by descriptor; the folder's entry in
    // /proc names it. The "l" calls do not follow the last name, which is the file itself.
    const std::string path =
        dir_fd == AT_FDCWD ? name : "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    std::string names;
    const int listed = read_sized(
        names, [&](char* buffer, size_t size) { return ::llistxattr(path.c_str(), buffer, size); });
    if (listed == ENOTSUP)
        return attributes; // a file system without extended attributes has no access lists either
    if (listed != 0) {
        attributes.m_read = false;
        attributes.m_read_error = error_text(listed);
        return attributes;
    }
    for (size_t start = 0; start < names.size();) {
        const size_t end = std::min(names.find('\0', start), names.size());
        const std::string attribute = names.substr(start, end - start);
        start = end + 1;
        const bool is_list = attribute == ACCESS_LIST;
        if (!is_list && !attribute.starts_with(USER_PREFIX))
            continue;
        std::string value;
        const int read = read_sized(value, [&](char* buffer, size_t size) {
            return ::lgetxattr(path.c_str(), attribute.c_str(), buffer, size);
        });
        if (read == ENODATA)
            continue; // removed since the listing
        if (!is_list) {
            if (read == 0)
                attributes.m_user.emplace_back(attribute, std::move(value));
            else
                attributes.m_unread.push_back(attribute);
            continue;
        }
        const bool well_formed = read == 0 && value.size() >= HEADER_SIZE &&
                                 (value.size() - HEADER_SIZE) % ENTRY_SIZE == 0 &&
                                 read_le(value, 0, 4) == LIST_VERSION;
        if (!well_formed) {
            attributes.m_read = false;
            attributes.m_read_error = read != 0 ? error_text(read) : "an access list of an unknown form";
            continue;
        }
        attributes.m_has_list = true;
        for (size_t at = HEADER_SIZE; at < value.size(); at += ENTRY_SIZE) {
            attributes.m_list.push_back({static_cast<uint16_t>(read_le(value, at, 2)),
                                         static_cast<uint16_t>(read_le(value, at + 2, 2)),
                                         read_le(value, at + 4, 4)});
        }
    }
    return attributes;
}

std::vector<FileAttributes::Entry> FileAttributes::narrowed_list(const Kept& kept) const {
    std::vector<Entry> list = m_list;
    const bool has_mask = std::any_of(list.begin(), list.end(), [](const Entry& e) { return e.tag == MASK; });
    auto cap = [&](uint16_t tag, uint16_t limit) {
        for (Entry& entry : list) {
            if (entry.tag == tag)
                entry.perm &= limit;
        }
    };
    auto perm = [&](uint16_t tag) -> uint16_t {
        for (const Entry& entry : list) {
            if (entry.tag == tag)
                return entry.perm;
        }
        return 0;
    };
    // The old owner is now matched by the other entries: none of them may give it more than it had.
    // Every entry but the owner's and others' passes through the mask (or, without named entries,
    // is the group's own).
    if (!kept.owner) {
        const auto owner = static_cast<uint16_t>((m_info.st_mode >> 6) & 7);
        cap(has_mask ? MASK : GROUP_OBJ, owner);
        cap(OTHER, owner);
    }
    // The group entry now stands for the process's own group, whose members had what others had.
    if (!kept.group)
        cap(GROUP_OBJ, perm(OTHER));
    return list;
}

mode_t FileAttributes::allowed_bits(const Kept& kept) const {
    if (m_has_list && kept.list) {
        const std::vector<Entry> list = narrowed_list(kept);
        mode_t owner = 0, group_obj = 0, mask = 0, other = 0;
        bool has_mask = false;
        for (const Entry& entry : list) {
            if (entry.tag == USER_OBJ)
                owner = entry.perm;
            else if (entry.tag == GROUP_OBJ)
                group_obj = entry.perm;
            else if (entry.tag == OTHER)
                other = entry.perm;
            else if (entry.tag == MASK) {
                mask = entry.perm;
                has_mask = true;
            }
        }
        // The bits of a file with an access list are its owner, mask and other entries.
        return (owner & 7) << 6 | ((has_mask ? mask : group_obj) & 7) << 3 | (other & 7);
    }
    const mode_t owner = (m_info.st_mode >> 6) & 7;
    mode_t group = (m_info.st_mode >> 3) & 7;
    mode_t other = m_info.st_mode & 7;
    if (m_has_list) {
        // Without its list, the group class and everyone else fall back on the bits, whose group
        // bits were the mask. Each entry gave its users at most its bits through the mask: the
        // group's own entry gives the group class, and a named user or group may now be in the
        // group class or among the others, so neither gets more than the narrowest named entry.
        mode_t mask = 7;
        for (const Entry& entry : m_list) {
            if (entry.tag == MASK)
                mask = entry.perm & 7;
        }
        mode_t named = 7;
        for (const Entry& entry : m_list) {
            if (entry.tag == USER || entry.tag == GROUP)
                named &= entry.perm & mask;
            else if (entry.tag == GROUP_OBJ)
                group = entry.perm & mask;
            else if (entry.tag == OTHER)
                other = entry.perm & 7;
        }
        group &= named;
        other &= named;
    }
    // An unknown list might have narrowed anyone but the owner; a list the folder gave the new file
    // is muted by a mask of nothing.
    if (!m_read)
        group = other = 0;
    if (kept.foreign_list)
        group = 0;
    if (!kept.owner) {
        group &= owner;
        other &= owner;
    }
    if (!kept.group)
        group &= other;
    return owner << 6 | group << 3 | other;
}

mode_t FileAttributes::creation_bits() const {
    return allowed_bits(Kept{});
}

std::string FileAttributes::give_to(int fd) const {
    std::vector<std::string> lost;
    Kept kept;
    // The owner first, since changing it clears the set-user-ID and set-group-ID bits. Only a
    // privileged process may give a file away, and fchown(2) then fails as a whole; a member of
    // the file's group may still give it that group.
    if (::fchown(fd, m_info.st_uid, m_info.st_gid) == 0) {
        kept.owner = kept.group = true;
    } else {
        (void)::fchown(fd, static_cast<uid_t>(-1), m_info.st_gid);
        // A file system without owners, or a folder that hands down its group, may have given the
        // new file what the old one had anyway.
        struct stat now {};
        if (::fstat(fd, &now) == 0) {
            kept.owner = now.st_uid == m_info.st_uid;
            kept.group = now.st_gid == m_info.st_gid;
        }
    }
    if (!kept.group)
        lost.push_back("its group " + std::to_string(m_info.st_gid));

    if (!m_read) {
        lost.push_back("its access list and attributes, which could not be read (" + m_read_error + ")");
    } else {
        if (m_has_list) {
            const std::vector<Entry> list = narrowed_list(kept);
            std::string value;
            write_le(value, LIST_VERSION, 4);
            for (const Entry& entry : list) {
                write_le(value, entry.tag, 2);
                write_le(value, entry.perm, 2);
                write_le(value, entry.id, 4);
            }
            kept.list = ::fsetxattr(fd, ACCESS_LIST, value.data(), value.size(), 0) == 0;
            if (!kept.list)
                lost.push_back("its access list (" + error_text(errno) + ")");
        }
        // A folder with a default access list gives each new file one, which the replaced file did
        // not have.
        if (!kept.list && ::fremovexattr(fd, ACCESS_LIST) != 0 && errno != ENODATA && errno != ENOTSUP) {
            kept.foreign_list = true;
            if (!m_has_list)
                lost.push_back("its access list (" + error_text(errno) + ")");
        }
    }

    const mode_t bits = allowed_bits(kept);
    if (!kept.owner) {
        Kept as_owner = kept;
        as_owner.owner = true;
        if (allowed_bits(as_owner) != bits)
            lost.push_back("its owner " + std::to_string(m_info.st_uid));
    }
    // The set-user-ID and set-group-ID bits lend the owner's rights to whoever runs the file: never
    // to a new owner. A file system without modes refuses; the new file then keeps the bits it was
    // made with.
    const mode_t special = m_info.st_mode & (kept.owner ? 07000 : S_ISVTX);
    (void)::fchmod(fd, bits | special);

    for (const auto& [name, value] : m_user) {
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            lost.push_back("its attribute " + name + " (" + error_text(errno) + ")");
    }
    for (const std::string& name : m_unread)
        lost.push_back("its attribute " + name + ", which could not be read");

    std::string text;
    for (const std::string& item : lost)
        text += (text.empty() ? "" : "; ") + item;
    return text;
}

} // namespace quorvel
