#pragma once
// The tray icon and its menu.
#include "wovo/shell/app.h"

namespace wovo::shell::gtk {

// Shows the application's icon in the tray (a StatusNotifier host, or an XEmbed tray through the
// indicator library's fallback) with `tray`'s menu; item clicks go to `handler`. Lives until the
// process ends.
void create_tray(App& app, const TrayDescription& tray, TrayHandler handler);

}  // namespace wovo::shell::gtk
