#pragma once
// Downloads the engine starts by itself (a `download` link, an attachment, a type the view cannot
// show) take the same way as the download commands: the downloads folder, a free name, the same
// notices.
#include <memory>

#include "downloads/downloads.h"
#include "wovo/shell/app.h"

namespace wovo {

// Shows the start notice and returns the sink for one engine download. The engine writes into a
// folder of the download's own (one of our temporaries in the downloads folder), so that nothing
// it does, such as deleting its destination when the transfer fails, can reach a real name. When
// complete, the file moves to a free variant of the suggested name, replacing nothing.
std::shared_ptr<shell::EngineDownloadSink> engine_download_sink(RunScript toast);

}  // namespace wovo
