#pragma once

// The application description the host starts from: constants of the program, built once per
// process on the application-description thread and handed to the window shell.

#include "assets/asset_table.h"
#include "base/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::manifest {

inline constexpr std::string_view PRODUCT_NAME = "Quorvel";
inline constexpr std::string_view VERSION_TEXT = "0.1.6";
inline constexpr std::string_view APP_IDENTIFIER = "pl.quorvel.desktop";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The loopback origins under which a shell without custom schemes would serve the asset scheme
// and the command channel; named in the policy.
inline constexpr std::string_view ASSET_HTTP_ORIGIN = "http://asset.localhost";
inline constexpr std::string_view IPC_HTTP_ORIGIN = "http://ipc.localhost";

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct WindowSpec {
    std::string label;
    bool create_at_start = true;
    std::string page; // relative to the page's own origin
    std::string title;
    Size size;
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool center = false;
    bool private_browsing = false; // web view storage persists between runs
    bool scripts = true;
    bool developer_tools = false;
    bool zoom_hotkeys = false;
    bool shell_drag_drop = true;
};

struct SecurityPolicy {
    std::string content_security_policy; // eight directives, "; "-joined
    bool add_hash_sources = true;
    bool freeze_prototype = false;
    std::vector<std::string> asset_scope; // empty: nothing reachable until a folder is granted
    bool asset_scope_requires_literal_leading_dot = true;
};

struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    bool operator==(const Version&) const = default;
};

struct ManifestSettings {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSpec> windows;
    SecurityPolicy security;
    std::string web_root;   // relative to the host's folder: "../web/dist"
    std::string dev_server; // the parsed address's href
    std::vector<std::string> icons;
    bool fs_scope_requires_literal_leading_dot = false; // the file-access plugin's one setting
};

struct PackageFacts {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The 32 × 32 default window icon, RGBA rows top to bottom, compiled into the program.
struct WindowIcon {
    std::span<const uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Whether a window label matches a glob pattern: "*" matches any run of characters, "?" any one
// character, everything else itself, byte for byte.
bool label_matches(std::string_view pattern, std::string_view label);

// Which shell operations a page may call. Operation keys are "<family>.<operation>"
// (for example "window.destroy", "fs.read_file").
struct GrantEntry {
    bool local_pages_only = true;
    std::vector<std::string> windows; // glob patterns over window labels
};
struct PageGrants {
    std::map<std::string, std::vector<GrantEntry>, std::less<>> operations;

    // Whether a call of `operation` from a page in window `window_label` is admitted.
    bool admits(std::string_view operation, std::string_view window_label, bool local_page) const;
};

struct AppManifest {
    ManifestSettings settings;
    assets::AssetTable assets;
    WindowIcon icon;
    PackageFacts package;
    PageGrants grants;
};

[[nodiscard]] Result<ManifestSettings> build_settings();
[[nodiscard]] Result<Version> parse_version(std::string_view text);
PackageFacts build_package_facts(const Version& version);
PageGrants build_page_grants();

// The whole description, run on the application-description thread.
[[nodiscard]] Result<AppManifest> build_app_manifest(assets::AssetTable table);

} // namespace quorvel::manifest
