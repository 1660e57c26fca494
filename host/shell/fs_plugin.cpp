#include "shell/fs_plugin.h"

#include "app/args.h"
#include "app/dispatch.h"
#include "app/fill.h"
#include "base/atomic_write.h"
#include "base/text.h"
#include "files/beneath.h"
#include "files/paths.h"
#include "files/scope.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::shell {

namespace {

namespace fs = std::filesystem;
using files::FollowLast;
using files::FsScope;
using files::GrantedPath;
using Json = nlohmann::json;

// The bytes of a body as the system calls and the text helpers take them.
std::string_view text_of(const app::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- Answers ---------------------------------------------------------------------------------

app::Answer json_answer(const Json& value) {
    return app::JsonAnswer{value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

app::Answer error_answer(std::string text) {
    return app::ErrorAnswer{std::move(text)};
}

// "<what> <path>: <system error>", the plugin's own English texts.
Error os_failure(std::string_view what, const fs::path& path, const Error& system) {
    return Error(std::string(what) + " " + files::path_string(path) + ": " + system.text());
}

Error os_failure(std::string_view what, const fs::path& path, int code) {
    return os_failure(what, path, Error::from_errno(code));
}

// The failure of a step that resolves a path beneath its granted folder. A path that would lead
// out of the folder (EXDEV from the resolution) is refused in the scope's words; a link loop is a
// path that cannot be resolved; anything else is the operation's own failure.
Error resolve_failure(std::string_view what, const GrantedPath& at, int code) {
    if (code == EXDEV)
        return Error(files::not_allowed_text(at.given()));
    if (code == ELOOP)
        return os_failure("cannot resolve path", at.given(), code);
    return os_failure(what, at.path(), code);
}

// ---- Arguments -------------------------------------------------------------------------------

// String and flag arguments are read by the dispatcher's readers, so a malformed call is answered
// in the same words as a host command's.
struct Request {
    const app::CommandCall& call;

    Result<std::string> string(std::string_view key) const {
        return app::read_string_arg(call.name, key, call.payload);
    }

    Result<Json> options() const { return app::read_flags_arg(call.name, "options", call.payload); }

    Result<std::string> header_text(std::string_view name) const {
        auto value = call.header(name);
        if (!value)
            return fail("missing request header " + std::string(name) + " for command `" + call.name + "`");
        return percent_decode_bytes(*value);
    }

    const app::Bytes* raw_body() const {
        const auto* raw = std::get_if<app::RawPayload>(&call.payload);
        return raw ? &raw->body : nullptr;
    }
};

bool flag(const Json& options, const char* name, bool fallback) {
    auto it = options.find(name);
    return it == options.end() || it->is_null() ? fallback : it->get<bool>();
}

// ---- Descriptors beneath the granted folder --------------------------------------------------

// The granted folder that its path names now. Where it names none (the folder was removed or
// moved away), the operation fails as it would on any missing folder.
Result<int> folder_of(const GrantedPath& at, std::string_view what) {
    auto folder = at.folder();
    if (!folder)
        return tl::unexpected(resolve_failure(what, at, folder.error()));
    return *folder;
}

// Opens the path itself beneath its granted folder, a link in the last place followed.
Result<UniqueFd> open_at(const GrantedPath& at, std::string_view what, int flags, mode_t mode = 0) {
    auto opened = at.open(flags, mode);
    if (!opened)
        return tl::unexpected(resolve_failure(what, at, opened.error()));
    return std::move(*opened);
}

// Opens the path with the access `flags` when it is a regular file, without ever opening anything
// else: reads, appends and opens for writing alike.
Result<files::RegularFile> open_regular(const GrantedPath& at, std::string_view what, int flags,
                                        mode_t mode = 0) {
    auto opened = at.open_regular(flags, mode);
    if (!opened)
        return tl::unexpected(resolve_failure(what, at, opened.error()));
    return std::move(*opened);
}

// Opens the folder that holds the path's last name, for the *at(2) calls on that name.
Result<files::FolderAndName> parent_of(const GrantedPath& at, std::string_view what, int flags,
                                       FollowLast follow) {
    auto opened = at.open_parent(flags, follow);
    if (!opened)
        return tl::unexpected(resolve_failure(what, at, opened.error()));
    return std::move(*opened);
}

// ---- File work -------------------------------------------------------------------------------

// The whole file, read straight into the answer's buffer.
Result<app::Bytes> read_all(const GrantedPath& at) {
    auto opened = open_regular(at, "cannot open", O_RDONLY);
    if (!opened)
        return tl::unexpected(std::move(opened.error()));
    const int fd = opened->fd.get();
    const struct stat& info = opened->info;
    // Sized from the file's length; whatever the file has grown by meanwhile is appended, and a
    // file that shrank is cut where it ended.
    app::Bytes bytes(info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0);
    size_t filled = 0;
    uint8_t spill[1 << 14];
    for (;;) {
        const bool in_place = filled < bytes.size();
        uint8_t* target = in_place ? bytes.data() + filled : spill;
        const size_t room = in_place ? bytes.size() - filled : sizeof spill;
        const ssize_t n = ::read(fd, target, room);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(os_failure("cannot read", at.path(), errno));
        }
        if (n == 0)
            break;
        if (!in_place)
            bytes.insert(bytes.end(), spill, spill + n);
        filled += static_cast<size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

// Where a whole file is replaced: the folder and the name there, a link in the last place followed
// (beneath the granted folder) to the name it leads to, so that the file behind the link is
// replaced and the link stays.
// The folder is opened for reading where it allows that, so that it is flushed after the rename
// through the same descriptor; one that may be written but not read is held by path only.
// A path that names a folder (a trailing slash) is no place for a file: where a file is there,
// the folder's opening has refused it as no folder, and otherwise nothing is made.
Result<files::FolderAndName> destination(const GrantedPath& at, std::string_view what) {
    auto opened = at.open_parent(O_RDONLY, FollowLast::Yes);
    if (!opened && opened.error() == EACCES)
        opened = at.open_parent(O_PATH, FollowLast::Yes);
    if (!opened)
        return tl::unexpected(resolve_failure(what, at, opened.error()));
    if (at.names_folder())
        return tl::unexpected(os_failure(what, at.path(), EISDIR));
    return std::move(*opened);
}

// How the plugin replaces a whole file: links were followed by `destination`, so a link at the name
// now was swapped in since and is refused rather than turned into a file.
ReplaceOptions replacing(bool create, mode_t new_file_mode = 0666) {
    return {.last_link = LastLink::Refuse, .create = create, .new_file_mode = new_file_mode};
}

// Saves `bytes` as the file at `at` (`replace_file_at`): through a new file and one rename, or in
// place for another user's file or one with more names, keeping what describes an existing file and
// refusing one that may not be written.
Result<void> replace_file(const GrantedPath& at, std::string_view bytes, bool create) {
    auto target = destination(at, "cannot write");
    if (!target)
        return tl::unexpected(std::move(target.error()));
    if (auto written = replace_file_at(target->folder.get(), target->name, bytes, replacing(create));
        !written)
        return tl::unexpected(os_failure("cannot write", at.path(), written.error()));
    return {};
}

// Copies `from` over `to` as a whole-file write saves a file (a new file in the folder of `to`, or
// `to` itself in place), streaming in the kernel: a recording may be larger than memory should
// hold.
Result<void> copy_onto(const GrantedPath& from, const GrantedPath& to) {
    auto source = open_regular(from, "cannot copy", O_RDONLY);
    if (!source)
        return tl::unexpected(std::move(source.error()));
    const struct stat& info = source->info;
    auto target = destination(to, "cannot copy to");
    if (!target)
        return tl::unexpected(std::move(target.error()));
    // A new copy takes the source's bits less the mask, as cp does; a replaced file keeps its own.
    auto pending =
        PendingFile::create_at(target->folder.get(), target->name, replacing(true, info.st_mode & 0777));
    if (!pending)
        return tl::unexpected(os_failure("cannot copy to", to.path(), pending.error()));
    const int fd = pending->fd();
    int code = 0;
    bool in_kernel = true;
    uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = -1;
        if (in_kernel) {
            n = ::copy_file_range(source->fd.get(), nullptr, fd, nullptr, 1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                in_kernel = false;
                continue;
            }
        } else {
            n = ::read(source->fd.get(), buffer, sizeof buffer);
            if (n > 0)
                code = write_all(fd, std::string_view(reinterpret_cast<const char*>(buffer), size_t(n)));
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            code = errno;
        if (n <= 0 || code != 0)
            break;
    }
    if (code != 0) // `pending` takes its new file away, or puts the target back
        return tl::unexpected(os_failure("cannot copy to", to.path(), code));
    if (auto committed = pending->commit(); !committed)
        return tl::unexpected(os_failure("cannot copy to", to.path(), committed.error()));
    return {};
}

Result<void> write_bytes(const GrantedPath& at, std::string_view bytes, const Json& options) {
    const bool append = flag(options, "append", false);
    const bool create = flag(options, "create", true);
    if (!append)
        return replace_file(at, bytes, create);
    auto opened = open_regular(at, "cannot append to", O_WRONLY | O_APPEND | (create ? O_CREAT : 0), 0666);
    if (!opened)
        return tl::unexpected(std::move(opened.error()));
    const int fd = opened->fd.get();
    // A failed append is taken back to the length the file had, so that trying again adds the bytes
    // once rather than a part of them twice.
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return tl::unexpected(os_failure("cannot append to", at.path(), errno));
    int code = write_all(fd, bytes);
    if (code == 0 && ::fsync(fd) != 0)
        code = errno;
    if (code != 0) {
        if (::ftruncate(fd, before.st_size) == 0)
            (void)::fsync(fd);
        return tl::unexpected(os_failure("cannot append to", at.path(), code));
    }
    // Flushed, the bytes are on stable storage: the append has happened, whatever closing says.
    return {};
}

Result<Json> directory_entries(const GrantedPath& at) {
    auto opened = open_at(at, "cannot read folder", O_RDONLY | O_DIRECTORY);
    if (!opened)
        return tl::unexpected(std::move(opened.error()));
    DIR* dir = ::fdopendir(opened->get());
    if (!dir)
        return tl::unexpected(os_failure("cannot read folder", at.path(), errno));
    opened->release(); // the stream owns it now
    Json entries = Json::array();
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The entry's own type: a link is reported as a link, whatever it points to.
        struct stat info {};
        unsigned type = entry->d_type;
        if (type == DT_UNKNOWN && ::fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISDIR(info.st_mode)   ? DT_DIR
                   : S_ISREG(info.st_mode) ? DT_REG
                   : S_ISLNK(info.st_mode) ? DT_LNK
                                           : DT_UNKNOWN;
        entries.push_back({{"name", utf8_lossy(name)},
                           {"isDirectory", type == DT_DIR},
                           {"isFile", type == DT_REG},
                           {"isSymlink", type == DT_LNK}});
    }
    ::closedir(dir);
    return entries;
}

// Makes the granted folder itself again where its path names nothing now, in the folder that
// holds it, reached with no link on the way as the granted folder is.
Result<void> make_granted_folder(const GrantedPath& at, bool recursive) {
    const auto folder = at.folder();
    if (folder)
        return recursive ? Result<void>()
                         : tl::unexpected(os_failure("cannot create folder", at.path(), EEXIST));
    if (folder.error() != ENOENT)
        return tl::unexpected(resolve_failure("cannot create folder", at, folder.error()));
    auto parent = files::open_folder_without_links(at.path().parent_path().native());
    if (!parent)
        return tl::unexpected(resolve_failure("cannot create folder", at, parent.error()));
    if (::mkdirat(parent->get(), at.path().filename().c_str(), 0777) != 0)
        return tl::unexpected(os_failure("cannot create folder", at.path(), errno));
    return {};
}

Result<void> make_folder(const GrantedPath& at, bool recursive) {
    if (at.relative().empty())
        return make_granted_folder(at, recursive);
    if (!recursive) {
        auto place = parent_of(at, "cannot create folder", O_PATH, FollowLast::No);
        if (!place)
            return tl::unexpected(std::move(place.error()));
        if (::mkdirat(place->folder.get(), place->name.c_str(), 0777) != 0)
            return tl::unexpected(os_failure("cannot create folder", at.path(), errno));
        return {};
    }
    // Each folder on the way is made where it is missing. Every step starts again from the granted
    // folder, so a link or folder swapped in between steps cannot carry the rest of them outside.
    auto folder = folder_of(at, "cannot create folder");
    if (!folder)
        return tl::unexpected(std::move(folder.error()));
    const std::string& relative = at.relative();
    for (size_t end = relative.find('/');; end = relative.find('/', end + 1)) {
        const std::string_view prefix = std::string_view(relative).substr(0, end);
        auto place = files::open_parent_beneath(*folder, prefix, O_PATH, FollowLast::No);
        if (!place)
            return tl::unexpected(resolve_failure("cannot create folder", at, place.error()));
        if (::mkdirat(place->folder.get(), place->name.c_str(), 0777) != 0) {
            if (errno != EEXIST)
                return tl::unexpected(os_failure("cannot create folder", at.path(), errno));
            // Something is there already: it must be a folder, or a link to one inside.
            auto existing = files::open_beneath(*folder, prefix, O_PATH | O_DIRECTORY);
            if (!existing)
                return tl::unexpected(resolve_failure("cannot create folder", at, existing.error()));
        }
        if (end == std::string::npos)
            return {};
    }
}

int remove_entry(int folder, const std::string& name, bool recursive);

// Empties the folder open as `folder`, never following a link: links are removed themselves, and
// each sub-folder is opened by its name alone, without following, before it is emptied.
int empty_folder(int folder) {
    UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!dir)
        return errno;
    listing.release();
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        // Gone meanwhile is as good as removed.
        if (const int code = remove_entry(folder, name, true); code != 0 && code != ENOENT)
            return code;
    }
    return 0;
}

// Removes `name` in `folder`: a file or link at once, a folder once it is empty, or (recursively)
// after emptying it.
int remove_entry(int folder, const std::string& name, bool recursive) {
    if (::unlinkat(folder, name.c_str(), 0) == 0)
        return 0;
    if (errno != EISDIR)
        return errno;
    if (recursive) {
        UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child)
            return errno;
        if (const int code = empty_folder(child.get()))
            return code;
    }
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// The name to remove or rename in the folder that holds it. A path that ends in a slash keeps it, so
// that the system judges the name as it judges such a path: as the folder it is, or leads to. The
// link to a folder is then no folder, and removing or renaming it fails with ENOTDIR.
std::string entry_name(const files::FolderAndName& place, const GrantedPath& at) {
    return at.names_folder() ? place.name + "/" : place.name;
}

Result<void> remove_path(const GrantedPath& at, bool recursive) {
    if (!at.relative().empty()) {
        // A link is removed itself, never what it points to.
        auto place = parent_of(at, "cannot remove", O_PATH, FollowLast::No);
        if (!place)
            return tl::unexpected(std::move(place.error()));
        if (const int code = remove_entry(place->folder.get(), entry_name(*place, at), recursive))
            return tl::unexpected(os_failure("cannot remove", at.path(), code));
        return {};
    }
    // The granted folder itself: its name lies in a folder that is not granted, reached as the
    // granted folder is, with no link on the way. It is removed only while that name is still
    // the folder that was located, which is emptied through its descriptor.
    const fs::path& path = at.path();
    auto folder = folder_of(at, "cannot remove");
    if (!folder)
        return tl::unexpected(std::move(folder.error()));
    auto parent = files::open_folder_without_links(path.parent_path().native());
    if (!parent)
        return tl::unexpected(resolve_failure("cannot remove", at, parent.error()));
    struct stat held {};
    struct stat named {};
    if (::fstat(*folder, &held) != 0 ||
        ::fstatat(parent->get(), path.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return tl::unexpected(os_failure("cannot remove", path, errno));
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return tl::unexpected(os_failure("cannot remove", path, ENOENT));
    if (recursive) {
        if (const int code = empty_folder(*folder))
            return tl::unexpected(os_failure("cannot remove", path, code));
    }
    if (::unlinkat(parent->get(), path.filename().c_str(), AT_REMOVEDIR) != 0)
        return tl::unexpected(os_failure("cannot remove", path, errno));
    return {};
}

Result<void> rename_path(const GrantedPath& from, const GrantedPath& to) {
    // A granted folder's own name lies in a folder that is not granted.
    if (from.relative().empty() || to.relative().empty())
        return tl::unexpected(os_failure("cannot rename", from.path(), EBUSY));
    auto source = parent_of(from, "cannot rename", O_PATH, FollowLast::No);
    if (!source)
        return tl::unexpected(std::move(source.error()));
    auto target = parent_of(to, "cannot rename", O_PATH, FollowLast::No);
    if (!target)
        return tl::unexpected(std::move(target.error()));
    // Either name that ends in a slash takes only a folder, as rename(2) has it.
    if (::renameat(source->folder.get(), entry_name(*source, from).c_str(), target->folder.get(),
                   entry_name(*target, to).c_str()) != 0)
        return tl::unexpected(os_failure("cannot rename", from.path(), errno));
    return {};
}

Result<UniqueFd> open_file(const GrantedPath& at, const Json& options) {
    const bool append = flag(options, "append", false);
    const bool write = flag(options, "write", false) || append;
    const bool read = flag(options, "read", !write);
    int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (append)
        flags |= O_APPEND;
    if (flag(options, "createNew", false))
        flags |= O_CREAT | O_EXCL;
    else if (flag(options, "create", false))
        flags |= O_CREAT;
    auto opened = open_regular(at, "cannot open", flags, 0666);
    if (!opened)
        return tl::unexpected(std::move(opened.error()));
    UniqueFd& fd = opened->fd;
    // The handle outlives this call: it is left as an ordinary open would leave it.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return tl::unexpected(os_failure("cannot open", at.path(), errno));
    // Truncated only once it is open, so that a mode that cannot truncate fails without harm.
    if (flag(options, "truncate", false) && ::ftruncate(fd.get(), 0) != 0)
        return tl::unexpected(os_failure("cannot open", at.path(), errno));
    return std::move(fd);
}

// Every operation: read the arguments, locate each path beneath its granted folder, then act on
// descriptors opened beneath that folder.
app::Answer run(FsScope& scope, FsHandles& handles, const app::CommandCall& call) {
    const Request request{call};
    const std::string_view name = call.name;
    auto located = [&](std::string_view key) -> Result<GrantedPath> {
        auto text = request.string(key);
        if (!text)
            return tl::unexpected(std::move(text.error()));
        return scope.locate(fs::path(*text));
    };
#define TRY(var, expr)                                                                                       \
    auto var = (expr);                                                                                       \
    if (!var)                                                                                                \
        return error_answer(var.error().text());

    if (name == "fs.exists") {
        TRY(path, located("path"));
        auto opened = path->open(O_PATH);
        if (!opened && (opened.error() == EXDEV || opened.error() == ELOOP))
            return error_answer(resolve_failure("", *path, opened.error()).text());
        return json_answer(opened.has_value());
    }
    if (name == "fs.read_file" || name == "fs.read_text_file") {
        TRY(path, located("path"));
        TRY(bytes, read_all(*path));
        if (name == "fs.read_text_file")
            return json_answer(utf8_lossy(text_of(*bytes)));
        return app::RawAnswer{std::move(*bytes)};
    }
    if (name == "fs.read_dir") {
        TRY(path, located("path"));
        TRY(entries, directory_entries(*path));
        return json_answer(*entries);
    }
    if (name == "fs.write_file") {
        const app::Bytes* body = request.raw_body();
        if (!body)
            return error_answer("command `fs.write_file` expects the file's bytes as a raw body");
        TRY(path_text, request.header_text("x-fs-path"));
        Json options = Json::object();
        if (auto header = call.header("x-fs-options")) {
            Json parsed = Json::parse(percent_decode_bytes(*header), nullptr, false);
            if (parsed.is_discarded())
                return error_answer(
                    app::fill("invalid args `options` for command `{}`: not valid JSON", {call.name}));
            TRY(read, app::read_flags_arg(call.name, "options",
                                          app::JsonPayload{Json{{"options", std::move(parsed)}}}));
            options = std::move(*read);
        }
        TRY(path, scope.locate(fs::path(*path_text)));
        TRY(written, write_bytes(*path, text_of(*body), options));
        return json_answer(nullptr);
    }
    if (name == "fs.write_text_file") {
        TRY(path, located("path"));
        TRY(data, request.string("data"));
        TRY(options, request.options());
        TRY(written, write_bytes(*path, *data, *options));
        return json_answer(nullptr);
    }
    if (name == "fs.mkdir") {
        TRY(path, located("path"));
        TRY(options, request.options());
        TRY(made, make_folder(*path, flag(*options, "recursive", false)));
        return json_answer(nullptr);
    }
    if (name == "fs.copy_file") {
        TRY(from, located("fromPath"));
        TRY(to, located("toPath"));
        TRY(copied, copy_onto(*from, *to));
        return json_answer(nullptr);
    }
    if (name == "fs.remove") {
        TRY(path, located("path"));
        TRY(options, request.options());
        TRY(removed, remove_path(*path, flag(*options, "recursive", false)));
        return json_answer(nullptr);
    }
    if (name == "fs.rename") {
        TRY(from, located("oldPath"));
        TRY(to, located("newPath"));
        TRY(renamed, rename_path(*from, *to));
        return json_answer(nullptr);
    }
    if (name == "fs.open") {
        TRY(path, located("path"));
        TRY(options, request.options());
        TRY(opened, open_file(*path, *options));
        TRY(id, handles.add(opened->release()));
        return json_answer(*id);
    }
    if (name == "fs.write") {
        const app::Bytes* body = request.raw_body();
        if (!body)
            return error_answer("command `fs.write` expects the bytes as a raw body");
        TRY(id_text, request.header_text("x-fs-rid"));
        // A plain decimal number within the range of ids: no sign, no spaces, nothing after it.
        uint32_t id = 0;
        const char* const end = id_text->data() + id_text->size();
        if (const auto [stop, code] = std::from_chars(id_text->data(), end, id);
            id_text->empty() || code != std::errc() || stop != end)
            return error_answer(app::fill("invalid args `rid` for command `{}`: expected a decimal number "
                                          "from 0 to 4294967295, got `{}`",
                                          {call.name, utf8_lossy(*id_text)}));
        const std::shared_ptr<OpenFile> file = handles.find(id);
        if (!file)
            return error_answer("invalid file handle: " + std::to_string(id));
        if (const int code = write_all(file->fd(), text_of(*body)); code != 0)
            return error_answer("cannot write to file handle " + std::to_string(id) + ": " +
                                Error::from_errno(code).text());
        return json_answer(body->size());
    }
#undef TRY
    return error_answer("Command " + call.name + " not found");
}

} // namespace

OpenFile::OpenFile(int fd) : m_fd(fd) {
    // The system's own record of the descriptor: reading it asks nothing of the file system.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code ignored;
    m_place = fs::read_symlink(link, ignored);
}

OpenFile::~OpenFile() {
    ::close(m_fd);
}

Result<uint32_t> FsHandles::add(int fd) {
    auto file = std::make_shared<OpenFile>(fd);
    std::lock_guard lock(m_mutex);
    if (m_open.size() >= LIMIT)
        return fail("too many open file handles");
    const uint32_t id = m_next++;
    m_open.emplace(id, std::move(file));
    return id;
}

std::shared_ptr<OpenFile> FsHandles::find(uint32_t id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_open.find(id);
    return it == m_open.end() ? nullptr : it->second;
}

bool FsHandles::close(uint32_t id) {
    return take(id) != nullptr; // closed here, after the lock is let go
}

std::shared_ptr<OpenFile> FsHandles::take(uint32_t id) {
    std::lock_guard lock(m_mutex);
    auto it = m_open.find(id);
    if (it == m_open.end())
        return nullptr;
    std::shared_ptr<OpenFile> taken = std::move(it->second);
    m_open.erase(it);
    return taken;
}

FsHandles& FsHandles::process() {
    static FsHandles handles;
    return handles;
}

app::Answer run_fs_operation(files::FsScope& scope, FsHandles& handles, const app::CommandCall& call) {
    try {
        return run(scope, handles, call);
    } catch (const std::exception& error) {
        return error_answer(std::string("file operation failed: ") + error.what());
    }
}

namespace {

// The paths a call names, as it names them: what its work acts on. A path that cannot be read is
// left out (the call fails on it without touching anything).
struct Places {
    std::vector<fs::path> paths;
    // Whether the paths still have to pass the scope: not for a handle's file, which is open.
    bool to_locate = true;
};

Places places_of(const app::CommandCall& call, const FsHandles& handles) {
    Places places;
    auto argument = [&](std::string_view key) {
        if (auto text = app::read_string_arg(call.name, key, call.payload))
            places.paths.emplace_back(std::move(*text));
    };
    const std::string& name = call.name;
    if (name == "fs.copy_file") {
        argument("fromPath");
        argument("toPath");
    } else if (name == "fs.rename") {
        argument("oldPath");
        argument("newPath");
    } else if (name == "fs.write_file") {
        if (auto header = call.header("x-fs-path"))
            places.paths.emplace_back(percent_decode_bytes(*header));
    } else if (name == "fs.write") {
        places.to_locate = false;
        uint32_t id = 0;
        const auto header = call.header("x-fs-rid");
        const std::string text = header ? percent_decode_bytes(*header) : std::string();
        const char* const end = text.data() + text.size();
        if (const auto [stop, code] = std::from_chars(text.data(), end, id);
            code == std::errc() && stop == end)
            if (auto file = handles.find(id))
                places.paths.push_back(file->place());
    } else {
        argument("path");
    }
    return places;
}

void answer(const std::shared_ptr<app::Responder>& responder, app::Answer answer) {
    if (responder)
        responder->respond(std::move(answer));
}

// "resources.close": the handle goes now, so that no call sent after it finds it; its file is
// closed as file work, and the call answered once that is done.
void close_handle(app::Application& app, const app::CommandCall& call) {
    const auto* json = std::get_if<app::JsonPayload>(&call.payload);
    const bool has_id = json && json->value.is_object() && json->value.contains("rid") &&
                        json->value["rid"].is_number_unsigned();
    if (!has_id)
        return answer(call.responder, app::ErrorAnswer{"invalid args `rid` for command `resources.close`"});
    const auto id = json->value["rid"].get<uint64_t>();
    std::shared_ptr<OpenFile> file = id > UINT32_MAX ? nullptr : FsHandles::process().take(uint32_t(id));
    if (!file)
        return answer(call.responder, app::ErrorAnswer{"invalid resource id: " + std::to_string(id)});
    fs::path place = file->place();
    auto close = [file = std::move(file), responder = call.responder]() mutable {
        file.reset(); // the last owner closes it, unless a write in progress still holds it
        answer(responder, app::json_null());
    };
    try {
        app.executor().spawn_file_work({.paths = {std::move(place)}}, std::move(close));
    } catch (const std::exception& error) {
        answer(call.responder, app::ErrorAnswer{error.what()});
    }
}

} // namespace

void handle_fs_operation(app::Application& app, app::CommandCall call) {
    if (call.name == "resources.close")
        return close_handle(app, call);
    files::FsScope& scope = app.fs_scope();
    FsHandles& handles = FsHandles::process();
    Places places = places_of(call, handles);
    const bool allowed = !places.to_locate ||
                         std::all_of(places.paths.begin(), places.paths.end(),
                                     [&](const fs::path& path) { return scope.locate(path).has_value(); });
    auto shared = std::make_shared<app::CommandCall>(std::move(call));
    auto start = [&app, &scope, &handles, shared, paths = places.paths] {
        auto work = [&scope, &handles, shared] {
            answer(shared->responder, run_fs_operation(scope, handles, *shared));
        };
        try {
            app.executor().spawn_file_work({.paths = paths}, std::move(work));
        } catch (const std::exception& error) {
            answer(shared->responder, app::ErrorAnswer{error.what()});
        }
    };
    if (allowed)
        start();
    else
        scope.pending().after_pending(places.paths, std::move(start));
}

} // namespace quorvel::shell
