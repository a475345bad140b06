/*
 * Locates the home, config and downloads folders, accepting only absolute paths at each step. Home
 * comes from $HOME or the password database, and config from $XDG_CONFIG_HOME or home/.config.
 * Downloads come from the last usable XDG_DOWNLOAD_DIR line in the config folder's user-dirs.dirs,
 * else home/Downloads.
 */
#include "wovo/base/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace wovo {
namespace fs = std::filesystem;

namespace {

// A lone "/" is kept: "/a//" becomes "/a", while "/" stays "/".
fs::path without_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/..." or an absolute path in quotes.
std::optional<fs::path> parse_download_line(std::string_view line, const fs::path& home) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    auto skip_blanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
    };
    skip_blanks();
    if (line.substr(0, key.size()) != key) return std::nullopt;
    line.remove_prefix(key.size());
    skip_blanks();
    if (line.empty() || line.front() != '=') return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (line.empty() || line.front() != '"') return std::nullopt;
    line.remove_prefix(1);

    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A backslash takes the next character literally. A backslash at the very end is kept as
        // an ordinary character.
        if (line[i] == '\\' && i + 1 < line.size()) {
            value += line[++i];
        } else if (line[i] == '"') {
            closed = true;
            break;
        } else {
            value += line[i];
        }
    }
    // A value without a closing quote is rejected. Text after the closing quote is ignored.
    if (!closed) return std::nullopt;

    constexpr std::string_view home_var = "$HOME";
    // $HOME counts only as a whole word: "$HOME/Dl/" with home /u gives "/u/Dl", but "$HOMEX"
    // fails the absolute-path check and is rejected.
    if (value.starts_with(home_var) &&
        (value.size() == home_var.size() || value[home_var.size()] == '/')) {
        const std::string rest = value.substr(home_var.size());
        return without_trailing_slashes(home.string() + rest);
    }
    if (value.starts_with('/')) return without_trailing_slashes(value);
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit, hence the fixed 16384-byte fallback.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> config_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg);
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config";
}

std::optional<fs::path> downloads_dir() {
    const auto home = home_dir();
    if (!home) return std::nullopt;

    std::optional<fs::path> chosen;
    // A home was found, so config_dir has a value here. A file that cannot be opened yields no
    // lines and leads to the fallback.
    std::ifstream file(*config_dir() / "user-dirs.dirs");
    for (std::string line; std::getline(file, line);) {
        // Each usable line replaces the earlier choice, so the last one wins.
        if (auto dir = parse_download_line(line, *home)) chosen = std::move(dir);
    }
    if (chosen) return chosen;
    return *home / "Downloads";
}

}  // namespace wovo
