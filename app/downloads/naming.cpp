/*
 * Chooses names for downloads in a folder and keeps downloads running at the same time off each
 * other's names. first_free walks numbered variants of a name until a caller-given test finds one
 * free. check_file_or_append tests only the disk, while NameReservation::acquire also tests a
 * process-wide set of held names under one mutex, and a name leaves that set when it is released
 * or destroyed. place_without_replacing retries a no-replace link step, reserving the next variant
 * on each EEXIST. Temporary names carry the process id, which lets sweep_stale_temporaries find
 * leftovers of ended processes through temporary_owner and remove them with remove_temporary_at
 * without following links.
 */
#include "downloads/naming.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "wovo/base/os_error.h"

namespace wovo {
namespace fs = std::filesystem;

namespace {

// "+"? digits, at most 4294967295.
std::optional<std::uint32_t> parse_counter(std::string_view text) {
    // A leading '+' is accepted, so the tail "+3" counts as 3; an empty string or a bare "+" is no
    // number.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps value within 64 bits, since it never exceeds 4294967295
        // * 10 + 9 before this check fails.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

template <class Taken>
fs::path first_free(fs::path current, const Taken& taken) {
    std::uint32_t counter = 0;
    // Each pass derives the next candidate from the last: report.pdf gives report-1.pdf, then
    // report-1.pdf parses 1 and gives report-2.pdf. Once a number is present, the trailing number
    // drives the sequence, not the running count.
    while (taken(current)) {
        const std::string name = current.filename().string();
        // A leading dot starts a hidden name, not an extension (.env has none).
        const auto dot = name.rfind('.');
        const bool has_extension = dot != std::string::npos && dot != 0;
        const std::string stem = has_extension ? name.substr(0, dot) : name;
        const std::string extension = has_extension ? name.substr(dot) : std::string();

        std::string new_stem;
        // Only the text after the last dash counts: my-file.txt has the stem my-file, whose tail
        // "file" is no number, so it becomes my-file-1.txt.
        const auto dash = stem.rfind('-');
        const auto number = dash == std::string::npos
                                ? std::nullopt
                                : parse_counter(std::string_view(stem).substr(dash + 1));
        if (number) {
            counter = *number + 1;  // wraps to 0 after UINT32_MAX
            new_stem = stem.substr(0, dash) + "-" + std::to_string(counter);
        } else {
            ++counter;
            new_stem = stem + "-" + std::to_string(counter);
        }
        current = current.parent_path() / (new_stem + extension);
    }
    return current;
}

bool exists_on_disk(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct ReservationRegistry {
    std::mutex mutex;
    std::set<std::string> held;
};

ReservationRegistry& reservations() {
    // Never destroyed: downloads may still finish while static objects are torn down.
    static auto* registry = new ReservationRegistry;
    return *registry;
}

// temporary_owner checks the same prefix, suffix, six-character count and alphabet, so these
// constants define both the names made and the names recognised.
constexpr std::string_view kTemporaryPrefix = ".wovo-";
constexpr std::string_view kTemporarySuffix = ".part";
constexpr std::size_t kTemporaryRandom = 6;
constexpr std::string_view kTemporaryAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// How often a name taken by someone else is skipped before giving up.
constexpr int kPlaceAttempts = 1000;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Names of the entries of an open folder, read before anything in it changes.
std::vector<std::string> entry_names(int dir_fd) {
    std::vector<std::string> names;
    // A second descriptor for the same folder is used because closedir closes the one fdopendir
    // took; the caller's dir_fd stays open and stays the caller's to close.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return names;
    DIR* listing = ::fdopendir(listing_fd);
    // When fdopendir fails it has not taken listing_fd, so that descriptor is closed here.
    if (listing == nullptr) {
        ::close(listing_fd);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

// Removes `name` in `parent_fd` if it is one of our temporaries as `st` (from lstat) shows it.
void remove_temporary_at(int parent_fd, const std::string& name, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        ::unlinkat(parent_fd, name.c_str(), 0);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    // O_NOFOLLOW and the identity check: a name swapped for a link or another folder since the
    // lstat is left alone.
    const int fd =
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        return;
    }
    // Only files and links inside are removed, so the final AT_REMOVEDIR fails, and the folder
    // stays, whenever a subfolder remains.
    for (const auto& entry : entry_names(fd)) {
        struct stat inner;
        // unlinkat removes a link itself, never its target; folders inside are not ours.
        if (::fstatat(fd, entry.c_str(), &inner, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(inner.st_mode)) {
            ::unlinkat(fd, entry.c_str(), 0);
        }
    }
    ::close(fd);
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// Signal 0 only tests existence: success, or EPERM (the process exists but belongs to another
// user), both count as running.
bool process_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// Only the disk is consulted here; names held by reservations are not.
fs::path check_file_or_append(const fs::path& path) { return first_free(path, exists_on_disk); }

std::string reduce_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return "download";
    std::string plain(name);
    // A NUL would cut the name short at the system call, and a slash would split it into folders.
    for (char& c : plain) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (temporary_owner(plain)) plain.insert(0, "_");
    return plain;
}

NameReservation NameReservation::acquire(const fs::path& wanted) {
    auto& registry = reservations();
    // The lock spans both the search and the insert, so two threads cannot both find one name free
    // and take it.
    std::lock_guard lock(registry.mutex);
    fs::path chosen = first_free(wanted, [&registry](const fs::path& candidate) {
        return registry.held.contains(candidate.native()) || exists_on_disk(candidate);
    });
    registry.held.insert(chosen.native());
    return NameReservation(std::move(chosen));
}

NameReservation::NameReservation(NameReservation&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

NameReservation& NameReservation::operator=(NameReservation&& other) noexcept {
    if (this != &other) {
        // The name held until now is given up first, so assigning over a live reservation never
        // leaves that name in the set.
        release();
        path_ = std::move(other.path_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

NameReservation::~NameReservation() { release(); }

void NameReservation::release() noexcept {
    if (!held_) return;
    held_ = false;
    auto& registry = reservations();
    std::lock_guard lock(registry.mutex);
    registry.held.erase(path_.native());
}

Status place_without_replacing(NameReservation& name,
                               const std::function<int(const fs::path&)>& link) {
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        const int error = link(name.path());
        if (error == 0) return {};
        if (error != EEXIST) return fail(os_error_text(error));
        // Taken since it was reserved: the other file stays, ours takes the next free name.
        NameReservation next = NameReservation::acquire(name.path());
        name = std::move(next);
    }
    return fail(os_error_text(EEXIST));
}

int rename_without_replacing(const fs::path& from, const fs::path& to) {
    // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of replacing `to`; the errors
    // tested next mean only that the flag or the call is unsupported.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A file system without RENAME_NOREPLACE: a second link fails on a taken name as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    // Nor hard links: claim the name with an empty file of our own, then rename over that.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    // rename now replaces the empty file created just above; if it fails, that empty file is
    // unlinked and the rename error is returned.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

std::string temporary_name() {
    static std::atomic<std::uint64_t> sequence{0};
    // Clock ticks, the process id and a per-process sequence are mixed, so names made in the same
    // tick, or by different processes, differ.
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^
        (sequence.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    std::string name(kTemporaryPrefix);
    name += std::to_string(::getpid());
    name += '-';
    // Six base-62 digits of the seed, lowest first: each step uses seed % 62 as the letter and
    // then divides the seed by 62.
    for (std::size_t i = 0; i < kTemporaryRandom; ++i) {
        name += kTemporaryAlphabet[seed % kTemporaryAlphabet.size()];
        seed /= kTemporaryAlphabet.size();
    }
    name += kTemporarySuffix;
    return name;
}

std::optional<pid_t> temporary_owner(std::string_view name) {
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) {
        return std::nullopt;
    }
    name.remove_prefix(kTemporaryPrefix.size());
    name.remove_suffix(kTemporarySuffix.size());
    // The first dash ends the pid, whose digits contain none: for .wovo-1234-aB3xYz.part, digits
    // is 1234 and random is aB3xYz.
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(0, dash);
    const std::string_view random = name.substr(dash + 1);
    if (random.size() != kTemporaryRandom) return std::nullopt;
    for (const char c : random) {
        if (kTemporaryAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    }
    // At most ten digits keeps pid below 10^10, within 64 bits before the pid_t range check; an
    // empty pid or a leading zero is rejected, so each pid has one spelling.
    if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
    std::uint64_t pid = 0;
    for (const char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return static_cast<pid_t>(pid);
}

void remove_temporary(const fs::path& path) noexcept {
    // Path conversions allocate and may throw; the catch keeps the noexcept promise, so on such a
    // failure the removal is skipped silently.
    try {
        const int parent_fd =
            ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent_fd < 0) return;
        const std::string name = path.filename().string();
        struct stat st;
        // AT_SYMLINK_NOFOLLOW records what the name itself is now, and remove_temporary_at acts
        // only on that type.
        if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            remove_temporary_at(parent_fd, name, st);
        }
        ::close(parent_fd);
    } catch (...) {
    }
}

void sweep_stale_temporaries(const fs::path& dir) noexcept {
    try {
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) return;
        for (const auto& name : entry_names(dir_fd)) {
            const auto owner = temporary_owner(name);
            // These names are skipped: names not of our form, this process's own temporaries still
            // in use, and temporaries whose process still runs.
            if (!owner || *owner == ::getpid() || process_running(*owner)) continue;
            struct stat st;
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Entries of another user stay even when their process has ended.
            if (st.st_uid != ::geteuid()) continue;
            remove_temporary_at(dir_fd, name, st);
        }
        ::close(dir_fd);
    } catch (...) {
    }
}

}  // namespace wovo
