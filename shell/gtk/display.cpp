/*
 * Reports which window system a GDK display belongs to, checking only the X11 and Wayland backends
 * this build includes.
 */
#include "display.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace wovo::shell::gtk {

DisplayKind display_kind(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) return DisplayKind::X11;
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::Wayland;
#endif
    // Also reached for an X11 or Wayland display when that backend was not compiled in.
    return DisplayKind::Other;
}

}  // namespace wovo::shell::gtk
