#pragma once
// UTF-8 checks for text that comes from outside: the environment, the network.
#include <string>
#include <string_view>

namespace wovo {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD, as browsers decode.
std::string utf8_lossy(std::string_view bytes);

}  // namespace wovo
