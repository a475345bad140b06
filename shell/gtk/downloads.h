#pragma once
// Downloads the engine starts by itself, handed to the application's sink.
#include <webkit2/webkit2.h>

#include <string>

#include "wovo/shell/app.h"

namespace wovo::shell::gtk {

// Sends every download that starts in `context` to `handler` (may be empty: each download is then
// cancelled). `app` and `handler` must live as long as the context.
void route_engine_downloads(WebKitWebContext* context, App& app,
                            const EngineDownloadHandler& handler);

// Prepares a window's view: its downloads know the window they came from, and a response the view
// cannot show is saved (as a browser does) instead of being dropped.
void watch_view_downloads(WebKitWebView* view, const std::string& window_label);

}  // namespace wovo::shell::gtk
