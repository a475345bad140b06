#pragma once
// What a download tells the user: the notices in the main window's page.
#include <string>
#include <string_view>

namespace wovo {

enum class DownloadMessage { Start, Success, Failure };

// The notice text for `kind`, in Chinese when LANG starts with "zh", else in English.
// LANG is read on every call.
std::string get_download_message(DownloadMessage kind);

// The page statement that shows `message` as a toast. The message is inserted unescaped: the
// notice texts contain no quote, backslash or line break.
std::string toast_script(std::string_view message);

}  // namespace wovo
