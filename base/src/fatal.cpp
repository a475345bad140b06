#include "wovo/base/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace wovo {

void fatal(std::string_view message, std::string_view cause) {
    std::string line(message);
    if (!cause.empty()) line.append(": ").append(cause);
    line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // No destructors, no atexit handlers: the engine's threads may still be running.
    _exit(101);
}

}  // namespace wovo
