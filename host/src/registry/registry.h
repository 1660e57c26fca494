#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// The one record of the process behind the `Registry` mutex.
struct SharedRegistry {
    std::mutex mutex;
    Registry registry;
};

} // namespace quorvel
