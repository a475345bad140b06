#pragma once
// The command table: the page-callable commands that are not a service's.
#include <memory>
#include <string>
#include <string_view>

#include "downloads/downloads.h"
#include "wovo/shell/app.h"

namespace wovo {

// Hands scripts to the main window's page, whichever page a download came from; dropped while
// there is no main window.
RunScript main_window_scripts(shell::App& app);

// Takes every download the engine starts into the downloads folder, as the commands do.
std::shared_ptr<shell::EngineDownloadSink> engine_download_handler(shell::App& app,
                                                                   shell::EngineDownload download);

// Answers a call at once when the command is unknown; otherwise starts its
// task on the async runtime and returns.
void command_table(shell::App& app, shell::Invoke call);

}  // namespace wovo
