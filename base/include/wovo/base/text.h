#pragma once
#include <string>
#include <string_view>

namespace wovo {

// `text` with every `from` replaced by `to`, left to right; replacements are not rescanned.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// `text` with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace wovo
