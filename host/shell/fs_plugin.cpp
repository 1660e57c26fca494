#include "shell/fs_plugin.h"

#include "base/text.h"
#include "files/paths.h"
#include "files/scope.h"

#include <atomic>
#include <cerrno>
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
using files::FsScope;
using files::PathScope;
using Json = nlohmann::json;

// ---- Answers ---------------------------------------------------------------------------------

app::Answer json_answer(const Json& value) {
    return app::JsonAnswer{value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

app::Answer error_answer(std::string text) {
    return app::ErrorAnswer{std::move(text)};
}

// "<what> <path>: <system error>", the plugin's own English texts.
Error os_failure(std::string_view what, const fs::path& path, int code) {
    return Error(std::string(what) + " " + files::path_string(path) + ": " + Error::from_errno(code).text());
}

// ---- Arguments -------------------------------------------------------------------------------

struct Request {
    const app::CommandCall& call;

    const Json* object() const {
        const auto* json = std::get_if<app::JsonPayload>(&call.payload);
        return json && json->value.is_object() ? &json->value : nullptr;
    }

    std::optional<std::string_view> header(std::string_view name) const {
        for (const app::Header& header : call.headers) {
            if (ascii_lower(header.name) == name)
                return header.value;
        }
        return std::nullopt;
    }

    Error invalid(std::string_view key, std::string_view detail) const {
        return Error("invalid args `" + std::string(key) + "` for command `" + call.name +
                     "`: " + std::string(detail));
    }

    Result<std::string> string(std::string_view key) const {
        const Json* args = object();
        if (!args) {
            if (std::holds_alternative<app::RawPayload>(call.payload))
                return tl::unexpected(invalid(key, "expected JSON arguments but the call sent raw bytes"));
            return tl::unexpected(invalid(key, "missing required key"));
        }
        auto it = args->find(key);
        if (it == args->end())
            return tl::unexpected(invalid(key, "missing required key"));
        if (!it->is_string())
            return tl::unexpected(invalid(key, "expected a string"));
        return it->get<std::string>();
    }

    // An optional object of boolean flags; absent or null gives all defaults.
    Result<Json> options(const Json* source) const {
        if (!source)
            return Json::object();
        auto it = source->find("options");
        if (it == source->end() || it->is_null())
            return Json::object();
        if (!it->is_object())
            return tl::unexpected(invalid("options", "expected an object"));
        for (const auto& [name, value] : it->items()) {
            if (!value.is_boolean() && !value.is_null())
                return tl::unexpected(invalid("options", "option `" + name + "` must be true or false"));
        }
        return *it;
    }

    Result<std::string> header_text(std::string_view name) const {
        auto value = header(name);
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

// ---- File work -------------------------------------------------------------------------------

class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    // Closes now, so that a delayed write error is seen.
    int close_now() {
        const int result = ::close(std::exchange(m_fd, -1));
        return result == 0 ? 0 : errno;
    }

  private:
    int m_fd;
};

int write_all(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Opens a path the scope has resolved, and checks the file that was really opened: a folder on the
// way swapped for a link between the check and the open (by a concurrent rename) would otherwise
// lead out of the granted folders. The last name is already resolved, so it is never followed.
Result<Fd> open_resolved(const PathScope& scope, const fs::path& path, int flags, mode_t mode = 0) {
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0)
        return tl::unexpected(os_failure("cannot open", path, errno));
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    std::error_code error;
    const fs::path opened = fs::read_symlink(link, error);
    if (error || !scope.allows(opened))
        return tl::unexpected(os_failure("cannot open", path, EACCES));
    return fd;
}

// The whole file, read straight into the answer's buffer.
Result<app::Bytes> read_all(const PathScope& scope, const fs::path& path) {
    auto opened = open_resolved(scope, path, O_RDONLY);
    if (!opened)
        return tl::unexpected(std::move(opened.error()));
    Fd& fd = *opened;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return tl::unexpected(os_failure("cannot read", path, errno));
    if (S_ISDIR(info.st_mode))
        return tl::unexpected(os_failure("cannot read", path, EISDIR));
    // Sized from the file's length; whatever the file has grown by meanwhile is appended, and a
    // file that shrank is cut where it ended.
    app::Bytes bytes(info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0);
    size_t filled = 0;
    uint8_t spill[1 << 14];
    for (;;) {
        const bool in_place = filled < bytes.size();
        uint8_t* target = in_place ? bytes.data() + filled : spill;
        const size_t room = in_place ? bytes.size() - filled : sizeof spill;
        const ssize_t n = ::read(fd.get(), target, room);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(os_failure("cannot read", path, errno));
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

// A fresh temporary sibling of `target`, ".<name>.<n>.tmp", created exclusively and never through a
// link: overlapping writes of one file each get their own, and nothing planted under the name can
// redirect the bytes.
Result<std::pair<Fd, fs::path>> create_sibling(const fs::path& target, mode_t mode) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t process = static_cast<uint64_t>(::getpid()) << 32;
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%llx.tmp",
                      static_cast<unsigned long long>(process | (counter.fetch_add(1) & 0xFFFFFFFF)));
        fs::path sibling = target.parent_path() / ("." + target.filename().native() + suffix);
        Fd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.get() >= 0)
            return std::pair<Fd, fs::path>(std::move(fd), std::move(sibling));
        if (errno != EEXIST)
            return tl::unexpected(os_failure("cannot write", target, errno));
    }
    return tl::unexpected(os_failure("cannot write", target, EEXIST));
}

// Moves a finished sibling over `target`; on any failure the sibling is removed again.
Result<void> commit_sibling(Fd& fd, const fs::path& sibling, const fs::path& target, int code,
                            const char* action) {
    if (code == 0)
        code = fd.close_now();
    if (code == 0 && ::rename(sibling.c_str(), target.c_str()) != 0)
        code = errno;
    if (code != 0) {
        ::unlink(sibling.c_str());
        return tl::unexpected(os_failure(action, target, code));
    }
    return {};
}

// Replaces `target` with `bytes` through a temporary sibling and one rename. An existing target
// keeps its permission bits.
Result<void> replace_file(const fs::path& target, const uint8_t* data, size_t size) {
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return tl::unexpected(os_failure("cannot write", target, EISDIR));
    auto created = create_sibling(target, 0666);
    if (!created)
        return tl::unexpected(std::move(created.error()));
    auto& [fd, sibling] = *created;
    if (exists)
        (void)::fchmod(fd.get(), existing.st_mode & 07777);
    return commit_sibling(fd, sibling, target, write_all(fd.get(), data, size), "cannot write");
}

// Copies `from` over `to` through a temporary sibling of `to`, streaming in the kernel (a
// recording may be larger than memory should hold).
Result<void> copy_through_sibling(const fs::path& from, const fs::path& to) {
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (source.get() < 0 || ::fstat(source.get(), &info) != 0)
        return tl::unexpected(os_failure("cannot copy", from, errno));
    if (!S_ISREG(info.st_mode))
        return tl::unexpected(os_failure("cannot copy", from, S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    auto created = create_sibling(to, info.st_mode & 07777);
    if (!created)
        return tl::unexpected(std::move(created.error()));
    auto& [fd, sibling] = *created;
    int code = 0;
    bool in_kernel = true;
    uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = -1;
        if (in_kernel) {
            n = ::copy_file_range(source.get(), nullptr, fd.get(), nullptr, 1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                in_kernel = false;
                continue;
            }
        } else {
            n = ::read(source.get(), buffer, sizeof buffer);
            if (n > 0)
                code = write_all(fd.get(), buffer, static_cast<size_t>(n));
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            code = errno;
        if (n <= 0 || code != 0)
            break;
    }
    return commit_sibling(fd, sibling, to, code, "cannot copy to");
}

Result<void> write_bytes(const fs::path& target, const uint8_t* data, size_t size, const Json& options) {
    const bool append = flag(options, "append", false);
    const bool create = flag(options, "create", true);
    if (!append) {
        if (!create && ::access(target.c_str(), F_OK) != 0)
            return tl::unexpected(os_failure("cannot write", target, errno));
        return replace_file(target, data, size);
    }
    Fd fd(::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0666));
    if (fd.get() < 0)
        return tl::unexpected(os_failure("cannot append to", target, errno));
    int code = write_all(fd.get(), data, size);
    if (code == 0)
        code = fd.close_now();
    if (code != 0)
        return tl::unexpected(os_failure("cannot append to", target, code));
    return {};
}

Json directory_entries(const fs::path& folder, Error& failure) {
    Json entries = Json::array();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        failure = os_failure("cannot read folder", folder, errno);
        return entries;
    }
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

using Follow = PathScope::Follow;

// Every operation: read the arguments, resolve each path through the scope, then act.
app::Answer run(FsScope& scope, FsHandles& handles, const app::CommandCall& call) {
    const Request request{call};
    const std::string_view name = call.name;
    auto checked = [&](std::string_view key, Follow follow = Follow::Last) -> Result<fs::path> {
        auto text = request.string(key);
        if (!text)
            return tl::unexpected(std::move(text.error()));
        return scope.resolve(fs::path(*text), follow);
    };
#define TRY(var, expr)                                                                                       \
    auto var = (expr);                                                                                       \
    if (!var)                                                                                                \
        return error_answer(var.error().text());

    if (name == "fs.exists") {
        TRY(path, checked("path"));
        struct stat info {};
        return json_answer(::stat(path->c_str(), &info) == 0);
    }
    if (name == "fs.read_file" || name == "fs.read_text_file") {
        TRY(path, checked("path"));
        TRY(bytes, read_all(scope, *path));
        if (name == "fs.read_text_file")
            return json_answer(
                utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
        return app::RawAnswer{std::move(*bytes)};
    }
    if (name == "fs.read_dir") {
        TRY(path, checked("path"));
        Error failure;
        Json entries = directory_entries(*path, failure);
        if (!failure.text().empty())
            return error_answer(failure.text());
        return json_answer(entries);
    }
    if (name == "fs.write_file") {
        const app::Bytes* body = request.raw_body();
        if (!body)
            return error_answer("command `fs.write_file` expects the file's bytes as a raw body");
        TRY(path_text, request.header_text("x-fs-path"));
        Json options = Json::object();
        if (auto header = request.header("x-fs-options")) {
            const Json parsed = Json::parse(percent_decode_bytes(*header), nullptr, false);
            const Json wrapper = {{"options", parsed}};
            if (parsed.is_discarded())
                return error_answer(request.invalid("options", "not valid JSON").text());
            TRY(read, request.options(&wrapper));
            options = *read;
        }
        TRY(path, scope.resolve(fs::path(*path_text)));
        TRY(written, write_bytes(*path, body->data(), body->size(), options));
        return json_answer(nullptr);
    }
    if (name == "fs.write_text_file") {
        TRY(path, checked("path"));
        TRY(data, request.string("data"));
        TRY(options, request.options(request.object()));
        TRY(written,
            write_bytes(*path, reinterpret_cast<const uint8_t*>(data->data()), data->size(), *options));
        return json_answer(nullptr);
    }
    if (name == "fs.mkdir") {
        TRY(path, checked("path"));
        TRY(options, request.options(request.object()));
        if (flag(*options, "recursive", false)) {
            std::error_code error;
            fs::create_directories(*path, error);
            if (error)
                return error_answer(os_failure("cannot create folder", *path, error.value()).text());
        } else if (::mkdir(path->c_str(), 0777) != 0) {
            return error_answer(os_failure("cannot create folder", *path, errno).text());
        }
        return json_answer(nullptr);
    }
    if (name == "fs.copy_file") {
        TRY(from, checked("fromPath"));
        TRY(to, checked("toPath"));
        TRY(copied, copy_through_sibling(*from, *to));
        return json_answer(nullptr);
    }
    if (name == "fs.remove") {
        // A link is removed itself, never what it points to.
        TRY(path, checked("path", Follow::NotLast));
        TRY(options, request.options(request.object()));
        if (flag(*options, "recursive", false)) {
            struct stat info {};
            if (::lstat(path->c_str(), &info) != 0)
                return error_answer(os_failure("cannot remove", *path, errno).text());
            std::error_code error;
            fs::remove_all(*path, error);
            if (error)
                return error_answer(os_failure("cannot remove", *path, error.value()).text());
        } else if (::remove(path->c_str()) != 0) {
            return error_answer(os_failure("cannot remove", *path, errno).text());
        }
        return json_answer(nullptr);
    }
    if (name == "fs.rename") {
        TRY(from, checked("oldPath", Follow::NotLast));
        TRY(to, checked("newPath", Follow::NotLast));
        if (::rename(from->c_str(), to->c_str()) != 0)
            return error_answer(os_failure("cannot rename", *from, errno).text());
        return json_answer(nullptr);
    }
    if (name == "fs.open") {
        TRY(path, checked("path"));
        TRY(options, request.options(request.object()));
        const bool append = flag(*options, "append", false);
        const bool write = flag(*options, "write", false) || append;
        const bool read = flag(*options, "read", !write);
        int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
        if (append)
            flags |= O_APPEND;
        if (flag(*options, "createNew", false))
            flags |= O_CREAT | O_EXCL;
        else if (flag(*options, "create", false))
            flags |= O_CREAT;
        TRY(opened, open_resolved(scope, *path, flags, 0666));
        // Truncated only once the opened file is known to be inside the granted folders.
        if (flag(*options, "truncate", false) && ::ftruncate(opened->get(), 0) != 0)
            return error_answer(os_failure("cannot open", *path, errno).text());
        TRY(id, handles.add(opened->release()));
        return json_answer(*id);
    }
    if (name == "fs.write") {
        const app::Bytes* body = request.raw_body();
        if (!body)
            return error_answer("command `fs.write` expects the bytes as a raw body");
        TRY(id_text, request.header_text("x-fs-rid"));
        uint32_t id = 0;
        try {
            id = static_cast<uint32_t>(std::stoul(*id_text));
        } catch (const std::exception&) {
            return error_answer("invalid file handle: " + utf8_lossy(*id_text));
        }
        const std::shared_ptr<OpenFile> file = handles.find(id);
        if (!file)
            return error_answer("invalid file handle: " + std::to_string(id));
        if (const int code = write_all(file->fd(), body->data(), body->size()); code != 0)
            return error_answer("cannot write to file handle " + std::to_string(id) + ": " +
                                Error::from_errno(code).text());
        return json_answer(body->size());
    }
#undef TRY
    return error_answer("Command " + call.name + " not found");
}

} // namespace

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
    std::shared_ptr<OpenFile> released; // closed after the lock is let go
    std::lock_guard lock(m_mutex);
    auto it = m_open.find(id);
    if (it == m_open.end())
        return false;
    released = std::move(it->second);
    m_open.erase(it);
    return true;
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

void handle_fs_operation(app::Application& app, app::CommandCall call) {
    files::FsScope& scope = app.fs_scope();
    auto shared = std::make_shared<app::CommandCall>(std::move(call));
    auto work = [&scope, shared] {
        app::Answer answer = run_fs_operation(scope, FsHandles::process(), *shared);
        if (shared->responder)
            shared->responder->respond(std::move(answer));
    };
    try {
        app.executor().spawn(std::move(work));
    } catch (const std::exception& error) {
        if (shared->responder)
            shared->responder->respond(app::ErrorAnswer{error.what()});
    }
}

} // namespace quorvel::shell
