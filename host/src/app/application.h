#pragma once

// The host's view of the window shell. Everything here is an abstract interface: the GTK backend
// in host/shell implements it, and the tests implement it with fakes, so that every rule of the
// host can be exercised without a display.

#include "base/executor.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {
struct SharedRegistry;
namespace manifest {
struct AppManifest;
}
namespace files {
class FsScope;
class AssetScope;
class Dialogs;
class Opener;
} // namespace files
} // namespace quorvel

namespace quorvel::app {

// ---- Menus ----------------------------------------------------------------------------------

// Items the shell provides with behaviour of its own (the quit command, editing commands...).
enum class StandardItem { Quit, CloseWindow, Minimize, Fullscreen, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem;

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

// An item that reports its choice by id to the menu-event listener.
struct CustomItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::string accelerator; // "CmdOrCtrl+Q" and the like; empty for none
};

struct Separator {};

struct MenuItem {
    std::variant<Submenu, CustomItem, StandardItem, Separator> kind;

    const Submenu* submenu() const { return std::get_if<Submenu>(&kind); }
    Submenu* submenu() { return std::get_if<Submenu>(&kind); }
};

// A whole menu bar as a value: the host edits it and hands it back to the shell to install.
struct Menu {
    std::vector<MenuItem> items;
};

// ---- Windows and the event loop -------------------------------------------------------------

// A window of the application. Every operation may be called from any thread: away from the main
// thread it is posted there, and its result then only says whether posting worked.
class Window {
  public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    [[nodiscard]] virtual Result<void> unminimize() = 0;
    [[nodiscard]] virtual Result<void> show() = 0;
    [[nodiscard]] virtual Result<void> focus() = 0;
    // Handled like the window's own close control: the page hears of it and may refuse.
    [[nodiscard]] virtual Result<void> request_close() = 0;
};

// What the event loop reports to the run-event handler.
struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit, Other };
    Kind kind = Kind::Other;
    // Only for ExitRequested: the code the exit was asked with, if any.
    std::optional<int> exit_code;
    // Only for ExitRequested: keeps the loop running.
    std::function<void()> prevent_exit;
};

// ---- The command channel ---------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

struct JsonAnswer {
    std::string text; // serialized JSON
};
struct RawAnswer {
    Bytes body;
};
struct ErrorAnswer {
    std::string text;
};
using Answer = std::variant<JsonAnswer, RawAnswer, ErrorAnswer>;

// The answer side of one page call. The shell's implementation can be completed from any thread;
// the first answer wins and later ones are dropped.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual void respond(Answer answer) = 0;
};

struct Header {
    std::string name;
    std::string value;
};

// A JSON value as the page sent it, or a raw byte body.
struct JsonPayload {
    nlohmann::json value;
};
struct RawPayload {
    Bytes body;
};
using Payload = std::variant<JsonPayload, RawPayload>;

struct CommandCall {
    std::string name;
    Payload payload;
    std::vector<Header> headers;
    std::shared_ptr<Responder> responder;

    // The value of a request header, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// ---- The application handle -----------------------------------------------------------------

class Application {
  public:
    virtual ~Application() = default;

    virtual const manifest::AppManifest& manifest() const = 0;

    // The per-user application-data folder named after the application identifier. It need not
    // exist yet.
    [[nodiscard]] virtual Result<std::filesystem::path> app_data_dir() const = 0;

    // Managed state: the one `Registry` of the process. Null before the setup step has put it in
    // place; the shell handles no command before that.
    virtual void manage_registry(std::shared_ptr<SharedRegistry> registry) = 0;
    virtual std::shared_ptr<SharedRegistry> registry() const = 0;

    [[nodiscard]] virtual Result<Menu> default_menu() const = 0;
    [[nodiscard]] virtual Result<void> set_application_menu(Menu menu) = 0;

    virtual std::shared_ptr<Window> find_window(std::string_view label) const = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

    // Posts an exit request carrying `code`. If it cannot be posted, the process ends at once.
    virtual void exit(int code) = 0;

    // The async runtime: workers for command tasks and a pool for blocking waits.
    virtual Executor& executor() = 0;

    // The file-access plugin's and the asset scheme's scopes, the native dialogs and the system
    // opener, for the folder and file commands.
    virtual files::FsScope& fs_scope() = 0;
    virtual files::AssetScope& asset_scope() = 0;
    virtual files::Dialogs& dialogs() = 0;
    virtual files::Opener& opener() = 0;
};

} // namespace quorvel::app
