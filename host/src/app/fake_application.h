#pragma once

// A scripted window shell for the host's tests: records what the host asks of it.

#include "app/application.h"
#include "files/scope.h"
#include "manifest/app/app_manifest.h"
#include "registry/registry.h"

#include <deque>
#include <stdexcept>

namespace quorvel::app::testing {

class FakeWindow final : public Window {
  public:
    explicit FakeWindow(std::string label, std::vector<std::string>* log)
        : m_label(std::move(label)), m_log(log) {}
    std::string label() const override { return m_label; }
    Result<void> unminimize() override { return record("unminimize"); }
    Result<void> show() override { return record("show"); }
    Result<void> focus() override { return record("focus"); }
    Result<void> request_close() override { return record("close"); }

    bool fail_everything = false;

  private:
    Result<void> record(const std::string& what) {
        m_log->push_back(m_label + ":" + what);
        if (fail_everything)
            return fail("posting failed");
        return {};
    }
    std::string m_label;
    std::vector<std::string>* m_log;
};

// Keeps spawned work, each task with the pool it was given to (and file work with where it
// acts), for the test to run in whatever order it chooses.
class FakeExecutor final : public Executor {
  public:
    enum class Pool { Workers, Blocking, FileWork };
    struct Queued {
        Pool pool;
        std::function<void()> task;
        FileWork where = {};
    };

    void spawn(std::function<void()> task) override { queued.push_back({Pool::Workers, std::move(task)}); }
    void spawn_blocking(std::function<void()> task) override {
        queued.push_back({Pool::Blocking, std::move(task)});
    }
    void spawn_file_work(FileWork where, std::function<void()> task) override {
        queued.push_back({Pool::FileWork, std::move(task), std::move(where)});
    }
    // Runs every queued task, and the tasks they queue, oldest first.
    void run_all() {
        while (!queued.empty())
            run(0);
    }
    // Runs the queued task at `index` (0 is the oldest).
    void run(size_t index) {
        auto next = std::move(queued.at(index));
        queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(index));
        next.task();
    }
    std::deque<Queued> queued;
};

class FakeApplication final : public Application {
  public:
    FakeApplication()
        : m_manifest{.settings = {},
                     .assets = assets::AssetTable(nullptr),
                     .icon = {},
                     .package = {},
                     .grants = {}} {
        m_manifest.package.name = "Quorvel";
    }

    const manifest::AppManifest& manifest() const override { return m_manifest; }
    Result<std::filesystem::path> app_data_dir() const override { return data_dir; }
    void manage_registry(std::shared_ptr<SharedRegistry> value) override {
        registry_state = std::move(value);
    }
    std::shared_ptr<SharedRegistry> registry() const override { return registry_state; }
    Result<Menu> default_menu() const override { return menu_to_offer; }
    Result<void> set_application_menu(Menu menu) override {
        if (!menu_install_result)
            return menu_install_result;
        installed_menu = std::move(menu);
        return {};
    }
    std::shared_ptr<Window> find_window(std::string_view label) const override {
        for (auto& window : open_windows)
            if (window->label() == label)
                return window;
        return nullptr;
    }
    std::vector<std::shared_ptr<Window>> windows() const override {
        return {open_windows.begin(), open_windows.end()};
    }
    void exit(int code) override { exits.push_back(code); }
    Executor& executor() override { return fake_executor; }
    files::FsScope& fs_scope() override { return fs_scope_in_use ? *fs_scope_in_use : own_fs_scope; }
    files::AssetScope& asset_scope() override {
        return asset_scope_in_use ? *asset_scope_in_use : own_asset_scope;
    }
    files::Dialogs& dialogs() override { return given(dialogs_in_use, "no dialogs in this fake"); }
    files::Opener& opener() override { return given(opener_in_use, "no opener in this fake"); }

    std::shared_ptr<FakeWindow> open_window(const std::string& label) {
        auto window = std::make_shared<FakeWindow>(label, &window_log);
        open_windows.push_back(window);
        return window;
    }

    Result<std::filesystem::path> data_dir = fail("unknown path");
    std::shared_ptr<SharedRegistry> registry_state;
    Result<Menu> menu_to_offer = Menu{};
    Result<void> menu_install_result;
    std::optional<Menu> installed_menu;
    std::vector<std::shared_ptr<FakeWindow>> open_windows;
    std::vector<std::string> window_log;
    std::vector<int> exits;
    FakeExecutor fake_executor;
    // The platform services behind the folder and file commands, owned by the test; a test that
    // leaves the dialogs or the opener unset gets an exception from the command that reaches for
    // it, and one that leaves a scope unset gets an empty one of the fake's own.
    files::FsScope own_fs_scope;
    files::AssetScope own_asset_scope;
    files::FsScope* fs_scope_in_use = nullptr;
    files::AssetScope* asset_scope_in_use = nullptr;
    files::Dialogs* dialogs_in_use = nullptr;
    files::Opener* opener_in_use = nullptr;

  private:
    template <class Service> static Service& given(Service* service, const char* missing) {
        if (!service)
            throw std::logic_error(missing);
        return *service;
    }

    manifest::AppManifest m_manifest;
};

} // namespace quorvel::app::testing
