/*
 * Handles one download the engine starts by itself, from choosing its destination to placing the
 * finished file. The engine is given a path inside a fresh private folder in the downloads folder.
 * When it reports finished or failed, the written file moves to a reserved free name and the
 * folder is removed. destination runs prepare on a worker, and finished and failed both go through
 * conclude, which lets only the first call spawn settle. mutex_ and concluded_ keep prepare and
 * conclude from racing over the name and the folder.
 */
#include "downloads/engine_downloads.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "downloads/naming.h"
#include "downloads/notices.h"
#include "wovo/base/os_error.h"
#include "wovo/base/xdg.h"
#include "wovo/shell/runtime.h"

namespace wovo {
namespace fs = std::filesystem;

namespace {

// What the engine writes inside the download's own folder.
constexpr char kEngineFileName[] = "download";

void notify(const RunScript& toast, DownloadMessage kind) {
    toast(toast_script(get_download_message(kind)));
}

// Only we create it, and it starts empty: the engine's destination never exists beforehand.
Result<fs::path> make_own_folder(const fs::path& dir) {
    // Makes up to 100 attempts with names from temporary_name. EEXIST means the name is taken, so
    // another is tried; any other error stops at once, and 100 collisions report EEXIST. Mode 0700
    // limits the folder to its owner.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = dir / temporary_name();
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

class EngineDownloadJob final : public shell::EngineDownloadSink,
                                public std::enable_shared_from_this<EngineDownloadJob> {
public:
    explicit EngineDownloadJob(RunScript toast) : toast_(std::move(toast)) {}

    void destination(std::string suggested_name, Destination answer) override {
        // Spawned so that reserving the name and making the folder run on a worker. self keeps the
        // job alive until answer has been called.
        shell::spawn([self = shared_from_this(), suggested_name = std::move(suggested_name),
                      answer = std::move(answer)] { answer(self->prepare(suggested_name)); });
    }

    void finished() override { conclude(true); }
    void failed(std::string) override { conclude(false); }

private:
    // Worker thread.
    Result<std::string> prepare(const std::string& suggested_name) {
        try {
            const auto dir = downloads_dir();
            if (!dir) return fail("No downloads folder: the home folder is unknown");
            auto name = NameReservation::acquire(*dir / reduce_file_name(suggested_name));
            // A name longer than NAME_MAX bytes is refused with ENAMETOOLONG before any folder is
            // made.
            if (name.path().filename().native().size() > NAME_MAX) {
                return fail(os_error_text(ENAMETOOLONG));
            }
            auto folder = make_own_folder(*dir);
            if (!folder) return fail(folder.error());
            std::unique_lock lock(mutex_);
            if (concluded_) {
                // Ended while the folder was being made: nobody else will remove it.
                lock.unlock();
                remove_temporary(*folder);
                return fail("the download has ended");
            }
            // The name and folder are stored under the lock, so any conclude after this point has
            // settle see both of them.
            name_ = std::move(name);
            folder_ = *folder;
            // The engine is told to write to "download" inside the private folder.
            return (*folder / kEngineFileName).string();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }

    void conclude(bool complete) {
        {
            std::lock_guard lock(mutex_);
            // Only the first of finished or failed counts; later calls return here. Settling runs
            // on a worker that keeps the job alive.
            if (concluded_) return;
            concluded_ = true;
        }
        shell::spawn([self = shared_from_this(), complete] { self->settle(complete); });
    }

    // Worker thread, after conclude: nothing else touches the name or the folder any more.
    void settle(bool complete) {
        // Stays a failure for a failed download, and for a finish that arrived before prepare
        // stored a name and a folder.
        Status status = fail("the download did not complete");
        try {
            if (complete && name_ && !folder_.empty()) status = move_into_place();
        } catch (const std::exception& e) {
            status = fail(e.what());
        }
        // The folder is removed on every outcome, after the file, if any, has moved out.
        if (!folder_.empty()) remove_temporary(folder_);
        name_.reset();
        notify(toast_, status ? DownloadMessage::Success : DownloadMessage::Failure);
    }

    Status move_into_place() {
        const fs::path written = folder_ / kEngineFileName;
        struct stat st;
        // Only a plain file the engine wrote leaves the folder.
        if (::lstat(written.c_str(), &st) != 0) return fail(os_error_text(errno));
        if (!S_ISREG(st.st_mode)) return fail("the download is not a file");
        // The reservation supplies the target path, and the callback renames the engine's file to
        // it.
        return place_without_replacing(*name_, [&written](const fs::path& to) {
            return rename_without_replacing(written, to);
        });
    }

    RunScript toast_;
    std::mutex mutex_;
    bool concluded_ = false;               // guarded by mutex_
    std::optional<NameReservation> name_;  // guarded by mutex_ until concluded
    fs::path folder_;                      // guarded by mutex_ until concluded
};

}  // namespace

std::shared_ptr<shell::EngineDownloadSink> engine_download_sink(RunScript toast) {
    // The start notice appears as soon as the engine hands over the download, before any
    // destination is chosen.
    notify(toast, DownloadMessage::Start);
    return std::make_shared<EngineDownloadJob>(std::move(toast));
}

}  // namespace wovo
