/*
 * Picks a notice text by reading LANG on each call and indexing one of two fixed tables by the
 * enum value, and wraps a text in a call to the page's wovoToast function.
 */
#include "downloads/notices.h"

#include <array>
#include <cstdlib>

#include "wovo/base/utf8.h"

namespace wovo {
namespace {

bool wants_chinese() {
    const char* lang = std::getenv("LANG");
    if (lang == nullptr) return false;
    const std::string_view value(lang);
    // A LANG such as zh_CN.UTF-8 picks Chinese; the value must also be valid UTF-8.
    return value.size() >= 2 && value.substr(0, 2) == "zh" && is_valid_utf8(value);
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
    // The enum values 0, 1 and 2 index the tables, so both tables must keep the Start, Success,
    // Failure order.
    return std::string(table[static_cast<std::size_t>(kind)]);
}

std::string toast_script(std::string_view message) {
    // "Start downloading~" becomes wovoToast("Start downloading~");
    std::string script = "wovoToast(\"";
    script += message;
    script += "\");";
    return script;
}

}  // namespace wovo
