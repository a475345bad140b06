/*
 * Joins the product name onto the directory from config_dir, and creates that directory one level
 * deep when nothing exists at its path.
 */
#include "data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "wovo/base/os_error.h"
#include "wovo/base/xdg.h"

namespace wovo {

std::optional<std::filesystem::path> data_dir(std::string_view product_name) {
    auto base = config_dir();
    if (!base) return std::nullopt;
    return *base / std::filesystem::path(std::string(product_name));
}

Status ensure_dir(const std::filesystem::path& dir) {
    struct stat st {};
    // A successful stat means something is already there, a file or a directory.
    if (::stat(dir.c_str(), &st) == 0) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    return fail(os_error_text(errno));
}

}  // namespace wovo
