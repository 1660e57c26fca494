#include "registry/registry.h"

#include "base/atomic_write.h"
#include "base/file_kind.h"
#include "base/text.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvel {

namespace {

// The whole file, or nullopt when it cannot be opened or read to its end, or is no regular file.
// A device at the record's name is never opened, and the open does not wait: a named pipe put
// there since the look would otherwise hold the start-up until some writer came.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || regular_file_refusal(info.st_mode) != 0)
        return std::nullopt;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    if (::fstat(fd, &info) != 0 || regular_file_refusal(info.st_mode) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

// The document the file holds, or null when it is unreadable. "The whole text is one JSON value
// with nothing but white space around it": the reader is strict about trailing text, but it
// skips a leading byte order mark, which is not JSON white space (RFC 8259, section 2), and it
// takes a NUL byte for the end of the input, so that whatever follows one goes unread. Neither
// can be part of a valid text (a NUL inside a string must be escaped), so both are refused here
// first.
nlohmann::json parse_document(std::string_view text) {
    if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
        return nullptr;
    nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded())
        return nullptr;
    return document;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    // std::string carries bytes; the file must stay UTF-8 or the next start would discard it.
    const std::string valid = utf8_lossy(text);
    out += '"';
    for (const char c : valid) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += HEX[(c >> 4) & 0xF];
                out += HEX[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

template <class Unsigned> std::string to_lower_hex(Unsigned value) {
    if (value == 0)
        return "0";
    std::string digits;
    while (value != 0) {
        digits += "0123456789abcdef"[static_cast<unsigned>(value & 0xF)];
        value >>= 4;
    }
    return {digits.rbegin(), digits.rend()};
}

std::string fresh_installation_id() {
    return make_installation_id(std::chrono::system_clock::now(), static_cast<uint32_t>(::getpid()));
}

} // namespace

std::string make_installation_id(std::chrono::system_clock::time_point now, uint32_t process_id) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const unsigned __int128 nanoseconds = since_epoch > 0 ? static_cast<unsigned __int128>(since_epoch) : 0;
    return to_lower_hex(nanoseconds) + "-" + to_lower_hex(process_id);
}

Registry Registry::from_text(std::filesystem::path file, std::optional<std::string_view> text) {
    Registry registry;
    registry.file = std::move(file);
    const nlohmann::json document = text ? parse_document(*text) : nlohmann::json(nullptr);
    // Every key of a non-object reads as null.
    auto member = [&](const char* key) -> const nlohmann::json* {
        if (!document.is_object())
            return nullptr;
        const auto found = document.find(key);
        return found == document.end() ? nullptr : &*found;
    };
    if (const auto* granted = member("granted"); granted && granted->is_array()) {
        for (const auto& item : *granted) {
            if (item.is_string())
                registry.granted.emplace_back(item.get_ref<const std::string&>());
        }
    }
    if (const auto* root = member("root"); root && root->is_string())
        registry.root = root->get<std::string>();
    if (const auto* machine = member("machine"); machine && machine->is_string())
        registry.machine = machine->get<std::string>();
    else
        registry.machine = fresh_installation_id();
    return registry;
}

Registry Registry::load(const std::filesystem::path& file) {
    Registry registry;
    try {
        const std::optional<std::string> text = read_whole_file(file);
        registry = from_text(file, text ? std::optional<std::string_view>(*text) : std::nullopt);
    } catch (...) {
        // Only allocation can fail above; the record still starts, empty, as for a broken file.
        registry = Registry{};
        registry.file = file;
        registry.machine = fresh_installation_id();
    }
    registry.save();
    return registry;
}

std::string serialize_registry(const Registry& registry) {
    std::string out = "{\n  \"granted\": ";
    if (registry.granted.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (size_t i = 0; i < registry.granted.size(); ++i) {
            out += "    ";
            append_json_string(out, registry.granted[i].native());
            out += i + 1 < registry.granted.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += ",\n  \"machine\": ";
    append_json_string(out, registry.machine);
    out += ",\n  \"root\": ";
    if (registry.root)
        append_json_string(out, *registry.root);
    else
        out += "null";
    out += "\n}";
    return out;
}

void Registry::save() const {
    try {
        const std::string bytes = serialize_registry(*this);
        if (file.has_parent_path()) {
            // create_directories uses mode 0777, which the process's umask narrows.
            std::error_code ignored;
            std::filesystem::create_directories(file.parent_path(), ignored);
        }
        // A failure leaves the previous file as it was; the record in memory stays valid.
        (void)replace_file(file, bytes, {.last_link = LastLink::Replace});
    } catch (...) {
        // A record that cannot be written stays valid in memory; the commands keep working on it.
    }
}

namespace {

// ".qv-" + eight lower-case hexadecimal digits + ".tmp": the names the replace unit gives the new
// body of a file before it renames it over the file (base/atomic_write.cpp).
bool replace_sibling_name(std::string_view name) {
    constexpr std::string_view PREFIX = ".qv-";
    constexpr std::string_view SUFFIX = ".tmp";
    if (name.size() != PREFIX.size() + 8 + SUFFIX.size() || !name.starts_with(PREFIX) ||
        !name.ends_with(SUFFIX))
        return false;
    for (const char c : name.substr(PREFIX.size(), 8)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

void remove_stale_siblings(const std::filesystem::path& file, std::chrono::system_clock::time_point before) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    const auto limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    while (const dirent* entry = ::readdir(listing)) {
        if (!replace_sibling_name(entry->d_name))
            continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        const long long changed =
            static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        if (changed < limit)
            ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

SharedRegistry::SharedRegistry(Registry registry)
    : m_current(std::make_shared<const Registry>(std::move(registry))) {}

std::shared_ptr<const Registry> SharedRegistry::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

bool SharedRegistry::change(const std::function<bool(Registry&)>& change) {
    std::lock_guard lock(m_mutex);
    auto changed = std::make_shared<Registry>(*m_current);
    if (!change(*changed))
        return false;
    m_current = std::move(changed);
    ++m_changes;
    return true;
}

void SharedRegistry::write(Executor& executor, std::function<void()> written) {
    std::filesystem::path file;
    {
        std::lock_guard lock(m_mutex);
        m_waiting.emplace_back(m_changes, std::move(written));
        if (m_writing)
            return; // the write in progress goes on to this state when it is done
        m_writing = true;
        file = m_current->file;
    }
    try {
        executor.spawn_file_work({.paths = {file}}, [this] { write_until_current(); });
    } catch (...) {
        // No thread for the write: the record is written with the next change, and whoever waits
        // is answered as after a failed write.
        std::vector<std::pair<uint64_t, std::function<void()>>> waiting;
        {
            std::lock_guard lock(m_mutex);
            waiting.swap(m_waiting);
            m_writing = false;
        }
        for (auto& [changes, callback] : waiting)
            callback();
    }
}

void SharedRegistry::write_until_current() {
    for (;;) {
        std::shared_ptr<const Registry> record;
        uint64_t changes = 0;
        {
            std::lock_guard lock(m_mutex);
            record = m_current;
            changes = m_changes;
        }
        // The only writer: two writes never overlap, and each writes a state at least as new as
        // the one before it.
        record->save();
        std::vector<std::function<void()>> done;
        bool again = false;
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_waiting, [&](auto& waiting) {
                if (waiting.first > changes)
                    return false;
                done.push_back(std::move(waiting.second));
                return true;
            });
            again = !m_waiting.empty();
            m_writing = again;
        }
        for (auto& callback : done) {
            try {
                callback();
            } catch (...) {
                // Each caller answers its own call; the writes go on for the others.
            }
        }
        if (!again)
            return;
    }
}

} // namespace quorvel
