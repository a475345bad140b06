/*
 * Chooses GPU compositing for the web views from the environment and, only when needed, the GL
 * renderer name.
 */
#include "rendering.h"

#include <string_view>

#include "wovo/base/text.h"

namespace wovo::shell {
Result<Compositing> decide_compositing(
    const char* forced, const char* libgl_always_software,
    const std::function<std::optional<std::string>()>& gl_renderer) {
    // Case does not matter: "ON" gives On. An empty value counts as not forced.
    if (forced && *forced) {
        const std::string value = ascii_lower(forced);
        if (value == "on") return Compositing::On;
        if (value == "off") return Compositing::Off;
        return fail("WOVO_COMPOSITING is \"" + std::string(forced) + "\": use on or off");
    }
    // Any nonempty value other than "0", such as "1" or "true", means software GL.
    if (libgl_always_software && *libgl_always_software &&
        std::string_view(libgl_always_software) != "0")
        return Compositing::Off;
    // Called only after both variables failed to decide. No name means no usable GL.
    const auto renderer = gl_renderer();
    if (!renderer) return Compositing::Off;
    const std::string name = ascii_lower(*renderer);
    // A substring match on the lowered name, so a renderer called "LLVMpipe (…)" turns compositing
    // off.
    for (std::string_view software : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
        if (name.find(software) != std::string::npos) return Compositing::Off;
    }
    return Compositing::EngineDefault;
}

}  // namespace wovo::shell
