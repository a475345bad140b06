// Runs one download_file into the downloads folder of $HOME and reports its time and memory.
//   download_bench URL FILENAME
// Prints: bytes seconds MiB/s idle_rss_kib peak_rss_kib
// Idle RSS is taken after the network thread has started, just before the download.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "downloads/downloads.h"
#include "downloads/http_fetch.h"
#include "wovo/base/xdg.h"

namespace {

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL FILENAME\n", argv[0]);
        return 2;
    }
    wovo::HttpFetcher::shared();
    const long idle = status_kib("VmRSS:");

    std::promise<wovo::Status> finished;
    auto result = finished.get_future();
    const auto start = std::chrono::steady_clock::now();
    wovo::download_file(
        {argv[1], argv[2]}, [](std::string) {},
        [&finished](wovo::Status s) { finished.set_value(std::move(s)); });
    const wovo::Status status = result.get();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status.ok()) {
        std::fprintf(stderr, "download failed: %s\n", status.error().c_str());
        return 1;
    }
    const auto dir = wovo::downloads_dir();
    std::ifstream saved(*dir / argv[2], std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<double>(saved.tellg());
    std::printf("%.0f %.3f %.1f %ld %ld\n", bytes, seconds, bytes / seconds / (1 << 20), idle,
                status_kib("VmHWM:"));
    return 0;
}
