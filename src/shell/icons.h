// The application and tray icons, drawn by the program itself (no image files to ship).
#pragma once

#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/error.h"

namespace qv::shell {

// A shield on a blue-to-violet rounded square.
GdkPixbuf* drawAppIcon(int size);
// A white shield with a check mark on a transparent ground, for the notification area.
GdkPixbuf* drawTrayIcon(int size);
// Writes `pixbuf` as a PNG file (atomically) and returns its path.
Result<std::string> savePng(GdkPixbuf* pixbuf, const std::string& path);

}  // namespace qv::shell
