#pragma once
// Helpers behind the download commands: notice texts, file naming and the downloads folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wovo {

enum class DownloadMessage { Start, Success, Failure };

// The notice text for `kind`, in Chinese when LANG starts with "zh", else in English.
// LANG is read on every call.
std::string get_download_message(DownloadMessage kind);

// The page statement that shows `message` as a toast. The message is inserted unescaped: the
// notice texts contain no quote, backslash or line break.
std::string toast_script(std::string_view message);

// `path` itself when nothing is there, else the first free numbered variant
// (report.pdf -> report-1.pdf, scan-3.png -> scan-4.png, README -> README-1).
std::filesystem::path check_file_or_append(const std::filesystem::path& path);

// A page-supplied name reduced to a plain file name: '/' and NUL become '_', and a name that
// would not name a file ("", ".", "..") becomes "download".
std::string reduce_file_name(std::string_view name);

// A free name held for one download, so that downloads running at the same time never pick the
// same name. The name counts as taken from acquisition until the object is destroyed or released.
// Thread-safe.
class NameReservation {
public:
    // Picks the first free numbered variant of `wanted` (as check_file_or_append does) that is
    // neither on disk nor held by another reservation, and holds it.
    static NameReservation acquire(const std::filesystem::path& wanted);

    NameReservation(NameReservation&& other) noexcept;
    NameReservation& operator=(NameReservation&& other) noexcept;
    NameReservation(const NameReservation&) = delete;
    NameReservation& operator=(const NameReservation&) = delete;
    ~NameReservation();

    const std::filesystem::path& path() const { return path_; }
    void release() noexcept;

private:
    explicit NameReservation(std::filesystem::path path) : path_(std::move(path)), held_(true) {}
    std::filesystem::path path_;
    bool held_ = false;
};

}  // namespace wovo
