#pragma once

// The page schemes: the page's own origin, served from the asset table, and the asset scheme,
// which serves files of the granted folders. Internal to the shell.

#include "files/scope.h"
#include "manifest/app/app_manifest.h"
#include "shell/compat.h"
#include "shell/runtime.h"
#include "shell/window.h"

#include <memory>

namespace quorvel::shell {

class PageSchemes {
  public:
    PageSchemes(const manifest::AppManifest& manifest, ThreadPoolExecutor& executor,
                files::AssetScope& asset_scope, const WindowList& windows)
        : m_manifest(&manifest), m_executor(&executor), m_asset_scope(asset_scope), m_windows(windows) {}

    // Main thread only: each request is answered there, now or later.
    void serve_app_request(WebKitURISchemeRequest* request);
    void serve_asset_request(WebKitURISchemeRequest* request);

  private:
    std::shared_ptr<GtkWindowHandle> window_of_view(WebKitWebView* view) const {
        return m_windows.of_view(view);
    }

    const manifest::AppManifest* m_manifest;
    ThreadPoolExecutor* m_executor;
    files::AssetScope& m_asset_scope;
    const WindowList& m_windows;
};

} // namespace quorvel::shell
