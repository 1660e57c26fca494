#include "manifest/app/app_manifest.h"

#include "manifest/icon/window_icon.h"
#include "url/url.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quorvel::manifest {

namespace {

// Development builds load the page from here instead of the embedded table; shipped builds never do.
constexpr std::string_view DEV_SERVER_ADDRESS = "http://localhost:5173";
// The page's build output that the asset-table builder embeds, relative to the host's folder.
constexpr std::string_view WEB_ROOT = QUORVEL_WEB_ROOT;

struct Directive {
    std::string_view name;
    std::vector<std::string_view> sources;
};

// The one policy of every page and every build. The page can reach the network only through its
// own origin and the command channel, so a picture from the web has to come through the host.
std::string content_security_policy() {
    const std::array<Directive, 8> directives = {{
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:", "asset:", ASSET_HTTP_ORIGIN}},
        {"media-src", {"'self'", "blob:", "asset:", ASSET_HTTP_ORIGIN}},
        {"font-src", {"'self'", "data:"}},
        {"connect-src", {"'self'", "ipc:", IPC_HTTP_ORIGIN}},
        {"worker-src", {"'self'", "blob:"}},
    }};
    std::string policy;
    for (const Directive& directive : directives) {
        if (!policy.empty())
            policy += "; ";
        policy += directive.name;
        for (const std::string_view source : directive.sources) {
            policy += ' ';
            policy += source;
        }
    }
    return policy;
}

WindowSpec main_window() {
    WindowSpec window;
    window.label = std::string(MAIN_WINDOW_LABEL);
    window.create_at_start = true;
    window.page = "index.html";
    window.title = std::string(PRODUCT_NAME);
    window.size = {1280, 800};
    window.min_size = Size{720, 600};
    window.max_size = std::nullopt;
    return window;
}

// One decimal component of a version: digits only, no leading zero, fits 32 bits.
std::optional<uint32_t> parse_component(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The operation keys the page may call, "<family>.<operation>". Everyday operations of every
// family, closing and destroying the window, and the file operations the page's file facade
// needs (writing a file brings the open-handle pair used for streamed writes). No dialog, no
// window setter, no file metadata, truncation or watching.
constexpr std::array GRANTED_OPERATIONS = std::to_array<std::string_view>({
    // Application facts and listeners.
    "app.name",
    "app.version",
    "app.identifier",
    "app.shell_version",
    "app.bundle_type",
    "app.supports_multiple_windows",
    "app.register_listener",
    "app.remove_listener",
    // Events.
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",
    // Images.
    "image.create_from_raw_pixels",
    "image.create_from_bytes",
    "image.create_from_path",
    "image.read_pixels",
    "image.read_size",
    // Menus.
    "menu.create",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.list_items",
    "menu.get_item",
    "menu.pop_up",
    "menu.create_default",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.set_as_app_windows_menu",
    "menu.set_as_app_help_menu",
    "menu.read_text",
    "menu.set_text",
    "menu.read_enabled",
    "menu.set_enabled",
    "menu.read_checked",
    "menu.set_checked",
    "menu.set_accelerator",
    "menu.set_icon",
    // Paths.
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.directory_name",
    "path.extension_name",
    "path.base_name",
    "path.is_absolute",
    // Resource handles.
    "resources.close",
    // Tray.
    "tray.create",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_icon_as_template",
    "tray.set_icon_with_template",
    "tray.set_menu",
    "tray.set_show_menu_on_left_click",
    "tray.set_temporary_icon_directory",
    "tray.set_title",
    "tray.set_tooltip",
    "tray.set_visible",
    // Web views.
    "webview.list_all",
    "webview.position",
    "webview.size",
    "webview.internal_toggle_developer_tools",
    // Windows: read-only queries, the internal maximize toggle, closing and destroying.
    "window.list_all",
    "window.scale_factor",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.is_full_screen",
    "window.is_minimized",
    "window.is_maximized",
    "window.is_focused",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_visible",
    "window.is_enabled",
    "window.is_always_on_top",
    "window.title",
    "window.theme",
    "window.current_monitor",
    "window.primary_monitor",
    "window.monitor_at_point",
    "window.all_monitors",
    "window.cursor_position",
    "window.activity_name",
    "window.scene_identifier",
    "window.internal_toggle_maximize",
    "window.close",
    "window.destroy",
    // File access, inside the folders the host grants at run time.
    "fs.exists",
    "fs.read_file",
    "fs.read_text_file",
    "fs.read_dir",
    "fs.write_file",
    "fs.write_text_file",
    "fs.mkdir",
    "fs.copy_file",
    "fs.remove",
    "fs.rename",
    "fs.open",
    "fs.write",
});

} // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
    // Greedy matching with one backtrack point: on a mismatch, the last "*" takes one more
    // character. At worst pattern length times label length steps, and never recursive.
    size_t p = 0;
    size_t l = 0;
    std::optional<size_t> star;
    size_t star_label = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_label = l;
        } else if (star) {
            p = *star + 1;
            l = ++star_label;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool PageGrants::admits(std::string_view operation, std::string_view window_label, bool local_page) const {
    const auto found = operations.find(operation);
    if (found == operations.end())
        return false;
    for (const GrantEntry& entry : found->second) {
        if (entry.local_pages_only && !local_page)
            continue;
        for (const std::string& pattern : entry.windows) {
            if (label_matches(pattern, window_label))
                return true;
        }
    }
    return false;
}

Result<Version> parse_version(std::string_view text) {
    std::array<uint32_t, 3> parts{};
    std::string_view rest = text;
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t dot = i + 1 < parts.size() ? rest.find('.') : rest.size();
        if (dot == std::string_view::npos)
            return fail("invalid version \"" + std::string(text) + "\"");
        const auto part = parse_component(rest.substr(0, dot));
        if (!part)
            return fail("invalid version \"" + std::string(text) + "\"");
        parts[i] = *part;
        rest.remove_prefix(std::min(dot + 1, rest.size()));
    }
    return Version{parts[0], parts[1], parts[2]};
}

Result<ManifestSettings> build_settings() {
    ManifestSettings settings;
    settings.product_name = std::string(PRODUCT_NAME);
    settings.version = std::string(VERSION_TEXT);
    settings.identifier = std::string(APP_IDENTIFIER);
    settings.windows.push_back(main_window());

    settings.security.content_security_policy = content_security_policy();
    settings.security.add_hash_sources = true;
    settings.security.freeze_prototype = false;
    settings.security.asset_scope = {};
    settings.security.asset_scope_requires_literal_leading_dot = true;

    settings.web_root = std::string(WEB_ROOT);
    auto dev_server = url::parse(DEV_SERVER_ADDRESS);
    if (!dev_server)
        return fail("invalid development server address \"" + std::string(DEV_SERVER_ADDRESS) +
                    "\": " + dev_server.error().text());
    settings.dev_server = dev_server->href();

    settings.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    // Wildcards of the file-access plugin also match names that begin with a dot, so the page
    // reaches its lock file and the temporary siblings it renames.
    settings.fs_scope_requires_literal_leading_dot = false;
    return settings;
}

PackageFacts build_package_facts(const Version& version) {
    return PackageFacts{
        .name = std::string(PRODUCT_NAME),
        .version = version,
        .authors = "",
        .description = "Quorvel - aplikacja desktopowa",
        .package_name = "vexa-qn",
    };
}

PageGrants build_page_grants() {
    PageGrants grants;
    for (const std::string_view operation : GRANTED_OPERATIONS) {
        grants.operations[std::string(operation)] = {GrantEntry{
            .local_pages_only = true,
            .windows = {std::string(MAIN_WINDOW_LABEL)},
        }};
    }
    return grants;
}

Result<AppManifest> build_app_manifest(assets::AssetTable table) {
    auto settings = build_settings();
    if (!settings)
        return tl::unexpected(std::move(settings.error()));
    const auto version = parse_version(VERSION_TEXT);
    if (!version)
        return tl::unexpected(version.error());
    PackageFacts package = build_package_facts(*version);
    PageGrants grants = build_page_grants();
    return AppManifest{
        .settings = std::move(*settings),
        .assets = std::move(table),
        .icon = default_window_icon(),
        .package = std::move(package),
        .grants = std::move(grants),
    };
}

} // namespace quorvel::manifest
