#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "result.h"

namespace wovo {

// The per-user configuration directory: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config (the password database names the home
// when $HOME is unset). None when no home can be found.
std::optional<std::filesystem::path> user_config_dir();

// The data directory: the configuration directory joined with the product name.
std::optional<std::filesystem::path> data_dir(std::string_view product_name);

// Creates `dir` (one level, mode 0777 less the umask) unless something exists
// there already; a plain file counts as existing. The error is the system's
// description of why creation failed.
Status ensure_dir(const std::filesystem::path& dir);

}  // namespace wovo
