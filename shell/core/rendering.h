#pragma once
// Whether the web views composite with the GPU.
#include <functional>
#include <optional>
#include <string>

#include "wovo/base/result.h"

namespace wovo::shell {

enum class Compositing { EngineDefault, On, Off };

// WOVO_COMPOSITING ("on" or "off") forces the choice; anything else there is refused. Otherwise
// software GL (LIBGL_ALWAYS_SOFTWARE, no usable GL, or a software renderer such as llvmpipe)
// turns compositing off: there it costs memory, start time and idle CPU and draws nothing
// faster. With a real GPU the engine decides. `gl_renderer` is asked only when needed.
Result<Compositing> decide_compositing(
    const char* forced, const char* libgl_always_software,
    const std::function<std::optional<std::string>()>& gl_renderer);

}  // namespace wovo::shell
