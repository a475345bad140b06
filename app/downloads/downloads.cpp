#include "downloads/downloads.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include "downloads/http_fetch.h"
#include "downloads/naming.h"
#include "wovo/base/os_error.h"
#include "wovo/base/xdg.h"

namespace wovo {
namespace fs = std::filesystem;

namespace {

// Leaves room for the hidden prefix and the random suffix within a 255-byte file name.
constexpr std::size_t kTemporaryNameKeep = 200;

void notify(const RunScript& toast, DownloadMessage kind) {
    toast(toast_script(get_download_message(kind)));
}

// The body is written under a hidden temporary name and renamed when complete, so the chosen
// name never carries a half-written file. The chosen name stays reserved until then.
class StagedFile {
public:
    static Result<std::shared_ptr<StagedFile>> create(std::string_view filename) {
        const auto dir = downloads_dir();
        if (!dir) return fail("No downloads folder: the home folder is unknown");
        auto staged = std::make_shared<StagedFile>(
            NameReservation::acquire(*dir / reduce_file_name(filename)));
        // Fail before fetching rather than at the final rename.
        if (staged->name_.path().filename().native().size() > NAME_MAX) {
            return fail(os_error_text(ENAMETOOLONG));
        }
        if (const int error = staged->open_temporary(*dir); error != 0) {
            return fail(os_error_text(error));
        }
        return staged;
    }

    explicit StagedFile(NameReservation name) : name_(std::move(name)) {}
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { discard(); }

    int fd() const { return fd_; }

    Status commit() {
        const int fd = std::exchange(fd_, -1);
        // Linux releases the descriptor even when close reports EINTR.
        if (::close(fd) != 0 && errno != EINTR) {
            const int error = errno;
            discard();
            return fail(os_error_text(error));
        }
        if (::rename(temporary_.c_str(), name_.path().c_str()) != 0) {
            const int error = errno;
            discard();
            return fail(os_error_text(error));
        }
        temporary_.clear();
        name_.release();
        return {};
    }

    void discard() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
        name_.release();
    }

private:
    // Like mkstemp, but created with mode 0666 so that the umask and default ACLs apply as they
    // would to any new file.
    int open_temporary(const fs::path& dir) {
        static std::atomic<std::uint64_t> sequence{0};
        static constexpr char kAlphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        const std::string name = name_.path().filename().string().substr(0, kTemporaryNameKeep);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::uint64_t seed = static_cast<std::uint64_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                 (static_cast<std::uint64_t>(::getpid()) << 40) ^
                                 (sequence.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
            std::string suffix;
            for (int i = 0; i < 6; ++i) {
                suffix += kAlphabet[seed % (sizeof kAlphabet - 1)];
                seed /= sizeof kAlphabet - 1;
            }
            fs::path candidate = dir / ("." + name + "." + suffix + ".part");
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                temporary_ = std::move(candidate);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    NameReservation name_;
    fs::path temporary_;
    int fd_ = -1;
};

Status check_response(const Result<HttpResponse>& response) {
    if (!response) return fail(response.error());
    if (response->status < 200 || response->status > 299) {
        std::string text = "HTTP error: " + std::to_string(response->status);
        if (!response->reason.empty()) text += " " + response->reason;
        return fail(std::move(text));
    }
    return {};
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

void conclude(const RunScript& toast, const std::function<void(Status)>& done, Status status) {
    notify(toast, status ? DownloadMessage::Success : DownloadMessage::Failure);
    done(std::move(status));
}

}  // namespace

void download_file(DownloadFileParams params, RunScript toast, std::function<void(Status)> done) {
    notify(toast, DownloadMessage::Start);
    std::shared_ptr<StagedFile> staged;
    try {
        auto created = StagedFile::create(params.filename);
        if (!created) {
            conclude(toast, done, fail(created.error()));
            return;
        }
        staged = std::move(*created);
    } catch (const std::exception& e) {
        conclude(toast, done, fail(e.what()));
        return;
    }
    const int fd = staged->fd();
    HttpFetcher::shared().fetch(
        std::move(params.url), fd,
        [staged, toast = std::move(toast), done = std::move(done)](Result<HttpResponse> response) {
            Status status = check_response(response);
            if (status) {
                status = staged->commit();
            } else {
                staged->discard();
            }
            conclude(toast, done, std::move(status));
        });
}

Status download_file_by_binary(BinaryDownloadParams params, RunScript toast) {
    notify(toast, DownloadMessage::Start);
    Status status = [&]() -> Status {
        try {
            auto staged = StagedFile::create(params.filename);
            if (!staged) return fail(staged.error());
            StagedFile& file = **staged;
            if (auto written = write_all(file.fd(), params.binary.data(), params.binary.size());
                !written) {
                file.discard();
                return written;
            }
            return file.commit();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }();
    notify(toast, status ? DownloadMessage::Success : DownloadMessage::Failure);
    return status;
}

}  // namespace wovo
