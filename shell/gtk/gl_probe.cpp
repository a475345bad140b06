#include "gl_probe.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

namespace wovo::shell::gtk {

std::optional<std::string> gl_renderer() {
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
