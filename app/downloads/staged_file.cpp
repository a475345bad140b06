#include "downloads/staged_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "wovo/base/os_error.h"
#include "wovo/base/xdg.h"

namespace wovo {
namespace fs = std::filesystem;

namespace {

// linkat(2) of an open file through /proc works unprivileged on every kernel with O_TMPFILE;
// AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH before Linux 6.10.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Result<std::shared_ptr<StagedFile>> StagedFile::create(std::string_view filename, Staging staging) {
    const auto dir = downloads_dir();
    if (!dir) return fail("No downloads folder: the home folder is unknown");
    auto staged =
        std::make_shared<StagedFile>(NameReservation::acquire(*dir / reduce_file_name(filename)));
    // Fail before fetching rather than when the file is complete.
    if (staged->name_.path().filename().native().size() > NAME_MAX) {
        return fail(os_error_text(ENAMETOOLONG));
    }
    const int error =
        staging == Staging::Unnamed ? staged->open_unnamed(*dir) : staged->open_named(*dir);
    if (error != 0) return fail(os_error_text(error));
    return staged;
}

// Mode 0666, like any new file: the umask and default ACLs apply.
int StagedFile::open_unnamed(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Without O_TMPFILE support (EISDIR from kernels that predate it).
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return open_named(dir);
        return errno;
    }
    struct stat st;
    if (::lstat(proc_path(fd).c_str(), &st) != 0) {
        // No /proc: the file could never be given a name.
        ::close(fd);
        return open_named(dir);
    }
    fd_ = fd;
    return 0;
}

int StagedFile::open_named(const fs::path& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = dir / temporary_name();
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

Result<fs::path> StagedFile::commit() {
    if (fd_ < 0) return fail(os_error_text(EBADF));
    Status placed;
    if (named()) {
        // Linux releases the descriptor even when close reports EINTR.
        if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
            const int error = errno;
            discard();
            return fail(os_error_text(error));
        }
        placed = place_without_replacing(
            name_, [this](const fs::path& to) { return rename_without_replacing(temporary_, to); });
        if (placed) temporary_.clear();
    } else {
        const std::string source = proc_path(fd_);
        placed = place_without_replacing(name_, [&source](const fs::path& to) {
            return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0
                       ? 0
                       : errno;
        });
        // The name exists now; a late write error (reported by close) takes it away again.
        if (placed && ::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
            const int error = errno;
            ::unlink(name_.path().c_str());
            discard();
            return fail(os_error_text(error));
        }
    }
    if (!placed) {
        discard();
        return fail(placed.error());
    }
    fs::path saved = name_.path();
    name_.release();
    return saved;
}

void StagedFile::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    name_.release();
}

}  // namespace wovo
