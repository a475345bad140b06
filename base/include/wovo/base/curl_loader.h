#pragma once

namespace wovo {

// libcurl is opened on its first use, not when the program starts: loading it and the TLS
// libraries it needs costs about 20 ms, and nothing before the first page load uses it.
// The curl_* functions the program calls are defined by the loader and forward to the
// library. Loads it now (on a worker, once the page has loaded, so that no later call waits
// for it); when it cannot be loaded, says so in a line on standard error.
void preload_curl();

// The library's ABI name, unchanged since 2006; a package must depend on what provides it.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

}  // namespace wovo
