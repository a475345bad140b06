#pragma once
#include <string_view>

namespace wovo {

// The one way the program stops itself on a fatal error: the message (and
// ": " and the cause, when there is one) on standard error, then status 101.
[[noreturn]] void fatal(std::string_view message, std::string_view cause = {});

}  // namespace wovo
