#pragma once
// Names on disk for every download: free names and their reservations, placing a file without
// replacing another, and our temporaries in the downloads folder.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wovo/base/result.h"

namespace wovo {

// `path` itself when nothing is there, else the first free numbered variant
// (report.pdf -> report-1.pdf, scan-3.png -> scan-4.png, README -> README-1).
std::filesystem::path check_file_or_append(const std::filesystem::path& path);

// A page-supplied name reduced to a plain file name: '/' and NUL become '_', a name that would not
// name a file ("", ".", "..") becomes "download", and a name of the form of our temporaries gets a
// leading '_' (the next start would take it for a leftover).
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

// Gives a complete file the reserved name through `link`, which must fail with EEXIST rather than
// replace anything (it returns 0 or an errno value). When another program created the reserved
// name meanwhile, that file stays and the next free name is reserved and tried; `name` then holds
// the name the file got.
Status place_without_replacing(NameReservation& name,
                               const std::function<int(const std::filesystem::path&)>& link);

// Renames `from` to `to` unless `to` exists (EEXIST then); 0 or an errno value.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Our temporaries in the downloads folder are named ".wovo-<pid>-<6 letters or digits>.part": a
// file being written, or a folder that holds one download of the engine. The process id tells the
// next start which ones a dead process left behind.
std::string temporary_name();

// The process id in `name` when it has exactly the form of our temporaries.
std::optional<pid_t> temporary_owner(std::string_view name);

// Removes one of our temporaries: a file, or a folder with the files in it. Never follows a
// symbolic link.
void remove_temporary(const std::filesystem::path& path) noexcept;

// Removes from the top level of `dir` our temporaries (owned by this user) whose process has
// ended. Touches no other name and follows no symbolic link.
void sweep_stale_temporaries(const std::filesystem::path& dir) noexcept;

}  // namespace wovo
