#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "wovo/base/result.h"

namespace wovo {

// The data directory: the per-user configuration directory joined with the product name.
std::optional<std::filesystem::path> data_dir(std::string_view product_name);

// Creates `dir` (one level, mode 0777 less the umask) unless something exists
// there already; a plain file counts as existing. The error is the system's
// description of why creation failed.
Status ensure_dir(const std::filesystem::path& dir);

}  // namespace wovo
