# The system libraries the core libraries are built with. Included by this tree and by a
# project that links the core libraries of an existing build of it (the pack command's).
include_guard(GLOBAL)
# GLOBAL: the libraries' usage requirements name these targets in whatever project links them.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED GLOBAL)
find_package(CURL REQUIRED GLOBAL)
find_package(Threads REQUIRED GLOBAL)
pkg_check_modules(WOVO_GTK REQUIRED IMPORTED_TARGET GLOBAL
  gtk+-3.0 webkit2gtk-4.1 javascriptcoregtk-4.1 keybinder-3.0 ayatana-appindicator3-0.1 epoxy x11)
include("${CMAKE_CURRENT_LIST_DIR}/../services/oauth/http_parser.cmake")
