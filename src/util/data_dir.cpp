/*
 * Finds the per-user configuration directory and the product's data directory beneath it, and
 * creates a directory when nothing exists at its path. user_config_dir prefers XDG_CONFIG_HOME and
 * otherwise asks home_dir, which tries HOME and then the password database; data_dir joins the
 * product name onto the result.
 */
#include "data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace wovo {
namespace {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    // sysconf gives -1 when the system sets no limit, and 16384 bytes is then the buffer size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_config_dir() {
    // A relative or empty XDG_CONFIG_HOME, such as "cfg", is ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config";
}

std::optional<std::filesystem::path> data_dir(std::string_view product_name) {
    auto base = user_config_dir();
    if (!base) return std::nullopt;
    return *base / std::filesystem::path(std::string(product_name));
}

Status ensure_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    // errno is saved before strerror and the string building can change it; EACCES, for example,
    // gives "Permission denied (os error 13)".
    int err = errno;
    return fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace wovo
