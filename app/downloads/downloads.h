#pragma once
// The two page commands that save files into the user's downloads folder.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wovo/base/result.h"

namespace wovo {

struct DownloadFileParams {
    std::string url;
    std::string filename;
};

struct BinaryDownloadParams {
    std::string filename;
    std::vector<std::uint8_t> binary;
};

struct StreamedBinaryParams {
    std::string filename;
};

// Hands a script to the main window's page; thread-safe, returns at once.
using RunScript = std::function<void(std::string script)>;

// Fetches `url` and saves the body under a free variant of `filename`. Call it from a worker
// thread: it creates the temporary file before returning. Returns while the transfer runs;
// `done` is called exactly once, from any thread, after the last notice.
void download_file(DownloadFileParams params, RunScript toast, std::function<void(Status)> done);

// Saves `binary` under a free variant of `filename`. Blocks on the file write: run it on a
// worker thread.
Status download_file_by_binary(BinaryDownloadParams params, RunScript toast);

// Reads up to `size` bytes into `buffer`; 0 at the end. Blocks until bytes are there.
using ByteReader = std::function<Result<std::size_t>(std::uint8_t* buffer, std::size_t size)>;

// The same for bytes that arrive as a stream, read to their end with `read`: the same notices,
// naming and staging. Blocks on the reads and the file write: run it on a worker thread.
Status download_file_by_binary(std::string_view filename, const ByteReader& read, RunScript toast);

}  // namespace wovo
