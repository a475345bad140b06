#include "gl_probe.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include "display.h"
// After our headers: Xlib defines short macro names (None, Status) that they use.
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace wovo::shell::gtk {

namespace {

// An X server that offers clients no direct rendering (Xvfb, VNC and RDP servers) leaves them
// software GL only. Asked in one round trip, it spares the GL driver's load and a context: about
// 20 ms of every start there.
bool x_server_renders_directly(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int opcode = 0;
    int event = 0;
    int error = 0;
    return XQueryExtension(x, "DRI3", &opcode, &event, &error) ||
           XQueryExtension(x, "DRI2", &opcode, &event, &error);
#else
    (void)display;
    return true;
#endif
}

}  // namespace

std::optional<std::string> gl_renderer() {
    GdkDisplay* display = gdk_display_get_default();
    if (display_kind(display) == DisplayKind::X11 && !x_server_renders_directly(display))
        return std::nullopt;
    GError* error = nullptr;
    GdkGLContext* context = gdk_window_create_gl_context(gdk_get_default_root_window(), &error);
    if (!context) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<std::string> renderer;
    if (gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        if (const auto* name = glGetString(GL_RENDERER))
            renderer = std::string(reinterpret_cast<const char*>(name));
        gdk_gl_context_clear_current();
    } else {
        g_clear_error(&error);
    }
    g_object_unref(context);
    return renderer;
}

}  // namespace wovo::shell::gtk
