#pragma once

#include "base/executor.h"
#include "registry/send_order.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The host's persistent folder-permission record, "uprawnienia-folderow.json".
struct Registry {
    std::filesystem::path file;
    std::vector<std::filesystem::path> granted;
    std::string machine;
    std::optional<std::string> root;

    // Never fails: a missing, unreadable or invalid file gives an empty record with a new
    // installation id. Writes the record back before it returns.
    static Registry load(const std::filesystem::path& file);

    // The record that `text` (the file's whole content, or nullopt when it could not be read)
    // describes, with `file` set; a fresh installation id when the text holds no usable one.
    // Reads only: `load` is this followed by `save`.
    static Registry from_text(std::filesystem::path file, std::optional<std::string_view> text);

    // Writes the whole record through a new file of its own, flushed before one rename
    // (`replace_file`); errors are swallowed.
    void save() const;
};

inline constexpr const char* REGISTRY_FILE_NAME = "uprawnienia-folderow.json";

// The file's exact text for a record.
std::string serialize_registry(const Registry& registry);

// "{nanoseconds since 1970 in hex}-{pid in hex}"; 0 for a clock before 1970.
std::string make_installation_id(std::chrono::system_clock::time_point now, uint32_t process_id);

// Removes what writes of the record at `file` left behind when they never finished: its folder's
// hidden siblings named as the replace unit names them (".qv-" + eight lower-case hexadecimal
// digits + ".tmp"), last changed before `before`. Only regular files of that exact name go, so
// nothing of the user's is touched, nor a write of another process still going on; what cannot
// be removed stays.
void remove_stale_siblings(const std::filesystem::path& file, std::chrono::system_clock::time_point before);

// The one record of the process. Readers take the record as it was last changed and never wait
// for a change or a write: a change is made on a copy, which is then published, under a lock held
// for that alone; the file is written afterwards, as file work, with no lock held.
class SharedRegistry {
  public:
    SharedRegistry() : SharedRegistry(Registry{}) {}
    explicit SharedRegistry(Registry registry);
    SharedRegistry(const SharedRegistry&) = delete;
    SharedRegistry& operator=(const SharedRegistry&) = delete;

    // The record as it was last changed.
    std::shared_ptr<const Registry> snapshot() const;

    // Changes the record, one change at a time: `change` gets a copy of the record and says
    // whether it changed it, and a changed copy is published. It must not wait on anything.
    bool change(const std::function<bool(Registry&)>& change);

    // Writes the record to its file as file work of `executor` and calls `written` once the file
    // holds the record as it is now or a later state of it, or once such a write has failed
    // (which, as every failure to write the record, is not reported). One write at a time, each
    // of the record as it is when that write starts, so the file goes through the changes in the
    // order they were made; writes asked for while one runs become one. The record and the
    // executor must outlive the writes: the host keeps both for the life of the process.
    void write(Executor& executor, std::function<void()> written);

    // The order in which the page's changes of the root, and its reads of the root sent after
    // them, take effect.
    SendOrder& root_order() { return m_root_order; }

  private:
    void write_until_current();

    mutable std::mutex m_mutex; // held for a copy or a change of what is below, never for a write
    std::shared_ptr<const Registry> m_current;
    uint64_t m_changes = 0; // how many changes `m_current` has been through
    bool m_writing = false;
    // Who waits for a write, each with the number of changes the file must have been through.
    std::vector<std::pair<uint64_t, std::function<void()>>> m_waiting;
    SendOrder m_root_order;
};

} // namespace quorvel
