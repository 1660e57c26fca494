#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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

    // Writes the whole record through the "json.tmp" sibling and one rename; errors are swallowed.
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
