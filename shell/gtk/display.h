#pragma once
// Which window system the toolkit opened.
#include <gdk/gdk.h>

#include "desktop.h"

namespace wovo::shell::gtk {

DisplayKind display_kind(GdkDisplay* display);

}  // namespace wovo::shell::gtk
