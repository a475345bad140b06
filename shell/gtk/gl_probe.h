#pragma once
#include <optional>
#include <string>

namespace wovo::shell::gtk {

// The renderer of a GL context on the default display ("llvmpipe (LLVM …)", a GPU's name);
// none when the display offers no usable GL, or only software GL (an X server without direct
// rendering). After GTK is initialised.
std::optional<std::string> gl_renderer();

}  // namespace wovo::shell::gtk
