#include "downloads/naming.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "wovo/base/os_error.h"
#include "wovo/base/utf8.h"
#include "wovo/base/xdg.h"

namespace wovo {
namespace fs = std::filesystem;

namespace {

bool wants_chinese() {
    const char* lang = std::getenv("LANG");
    if (lang == nullptr) return false;
    const std::string_view value(lang);
    return value.size() >= 2 && value.substr(0, 2) == "zh" && is_valid_utf8(value);
}

// "+"? digits, at most 4294967295.
std::optional<std::uint32_t> parse_counter(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

template <class Taken>
fs::path first_free(fs::path current, const Taken& taken) {
    std::uint32_t counter = 0;
    while (taken(current)) {
        const std::string name = current.filename().string();
        // A leading dot starts a hidden name, not an extension (.env has none).
        const auto dot = name.rfind('.');
        const bool has_extension = dot != std::string::npos && dot != 0;
        const std::string stem = has_extension ? name.substr(0, dot) : name;
        const std::string extension = has_extension ? name.substr(dot) : std::string();

        std::string new_stem;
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

}  // namespace

std::string get_download_message(DownloadMessage kind) {
    static constexpr std::array<std::string_view, 3> english = {
        "Start downloading~",
        "Download successful, saved to download directory~",
        "Download failed, please check your network connection~",
    };
    static constexpr std::array<std::string_view, 3> chinese = {
        "开始下载中~",
        "下载成功，已保存到下载目录~",
        "下载失败，请检查你的网络连接~",
    };
    const auto& table = wants_chinese() ? chinese : english;
    return std::string(table[static_cast<std::size_t>(kind)]);
}

std::string toast_script(std::string_view message) {
    std::string script = "wovoToast(\"";
    script += message;
    script += "\");";
    return script;
}

fs::path check_file_or_append(const fs::path& path) { return first_free(path, exists_on_disk); }

std::string reduce_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return "download";
    std::string plain(name);
    for (char& c : plain) {
        if (c == '/' || c == '\0') c = '_';
    }
    return plain;
}

NameReservation NameReservation::acquire(const fs::path& wanted) {
    auto& registry = reservations();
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

}  // namespace wovo
