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

// The page has saved a blob: or data: URL by itself, from a click it let go on: the engine's own
// download of that URL, which the click starts next, is dropped (once), so that one click gives one
// file. Forgotten when the view commits another page. False for any other URL.
bool hand_over_engine_download(WebKitWebView* view, const std::string& uri);

}  // namespace wovo::shell::gtk
