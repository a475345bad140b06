#pragma once
// The per-user folders, by the freedesktop rules: one copy of each rule for the whole program.
#include <filesystem>
#include <optional>

namespace wovo {

// $HOME when it is an absolute path, else the password database's entry; none when neither
// names one.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; none without a home.
std::optional<std::filesystem::path> config_dir();

// XDG_DOWNLOAD_DIR from user-dirs.dirs in the configuration folder, else ~/Downloads; none
// without a home. It may not exist: it is never created here.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace wovo
