# wovo_add_app(<target>
#   SITE_CONFIG <file>  SHELL_CONFIG <file>
#   [ICON <png>] [DIST_DIR <dir>] [IDENTIFIER <id>] [OUTPUT_DIR <dir>]
#   [UNCHECKED_DOCUMENTS])
#
# Builds one application from the shared core libraries: the two documents
# (byte for byte), the tray icon, the page scripts and the asset folder are
# compiled into a GResource bundle linked into a tiny executable. The core
# libraries are built once, whatever the number of applications.
#
# Documents the app would refuse at startup fail the build, with the line the app
# would print, after the document's file name. UNCHECKED_DOCUMENTS lets them
# through, for tests of the startup stops themselves.

pkg_check_modules(WOVO_GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
find_program(WOVO_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(WOVO_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." CACHE INTERNAL "")

function(wovo_add_app target)
  cmake_parse_arguments(A "UNCHECKED_DOCUMENTS" "SITE_CONFIG;SHELL_CONFIG;ICON;DIST_DIR;IDENTIFIER;OUTPUT_DIR" "" ${ARGN})
  get_filename_component(root "${WOVO_SOURCE_ROOT}" ABSOLUTE)
  foreach(required SITE_CONFIG SHELL_CONFIG)
    if(NOT A_${required})
      message(FATAL_ERROR "wovo_add_app(${target}): ${required} is required")
    endif()
    get_filename_component(A_${required} "${A_${required}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${A_${required}}")
      message(FATAL_ERROR "wovo_add_app(${target}): ${required} ${A_${required}} does not exist")
    endif()
  endforeach()
  if(NOT A_ICON)
    set(A_ICON "${root}/resources/png/icon_512.png")
  endif()
  if(NOT A_DIST_DIR)
    set(A_DIST_DIR "${root}/resources/dist")
  endif()
  if(NOT A_IDENTIFIER)
    set(A_IDENTIFIER "com.wovo.webapp")
  endif()
  get_filename_component(A_ICON "${A_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(A_DIST_DIR "${A_DIST_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")

  set(work "${CMAKE_CURRENT_BINARY_DIR}/${target}.res")
  file(MAKE_DIRECTORY "${work}")
  file(CONFIGURE OUTPUT "${work}/identifier" CONTENT "${A_IDENTIFIER}")

  # Every entry is an absolute path read relative to the root directory, so
  # files from anywhere can share one bundle under their own aliases.
  set(entries "")
  set(deps "")
  macro(_wovo_entry alias path flags)
    string(REGEX REPLACE "^/" "" rel "${path}")
    string(APPEND entries "    <file alias=\"${alias}\"${flags}>${rel}</file>\n")
    list(APPEND deps "${path}")
  endmacro()
  _wovo_entry("site.json" "${A_SITE_CONFIG}" "")
  _wovo_entry("shell.json" "${A_SHELL_CONFIG}" "")
  _wovo_entry("identifier" "${work}/identifier" "")
  if(EXISTS "${A_ICON}")
    _wovo_entry("icon.png" "${A_ICON}" "")
  endif()
  foreach(script toast event style)
    _wovo_entry("scripts/${script}.js" "${root}/resources/page_scripts/${script}.js" "")
  endforeach()
  _wovo_entry("scripts/bridge.js" "${root}/shell/page/bridge.js" "")
  if(IS_DIRECTORY "${A_DIST_DIR}")
    file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${A_DIST_DIR}/*")
    foreach(f IN LISTS dist_files)
      file(RELATIVE_PATH rel_f "${A_DIST_DIR}" "${f}")
      _wovo_entry("dist/${rel_f}" "${f}" " compressed=\"true\"")
    endforeach()
  endif()
  file(CONFIGURE OUTPUT "${work}/bundle.gresource.xml" CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<gresources>
  <gresource prefix=\"/wovo\">
${entries}  </gresource>
</gresources>
")
  if(NOT A_UNCHECKED_DOCUMENTS)
    add_custom_command(
      OUTPUT "${work}/documents.checked"
      COMMAND wovo_check_documents "${A_SITE_CONFIG}" "${A_SHELL_CONFIG}"
      COMMAND "${CMAKE_COMMAND}" -E touch "${work}/documents.checked"
      DEPENDS wovo_check_documents "${A_SITE_CONFIG}" "${A_SHELL_CONFIG}"
      COMMENT "Checking the documents of ${target}"
      VERBATIM)
    list(APPEND deps "${work}/documents.checked")
  endif()
  add_custom_command(
    OUTPUT "${work}/bundle.c"
    COMMAND "${WOVO_GLIB_COMPILE_RESOURCES}" --sourcedir=/ --generate-source
            --c-name=wovo_bundle --target=${work}/bundle.c ${work}/bundle.gresource.xml
    DEPENDS "${work}/bundle.gresource.xml" ${deps}
    COMMENT "Embedding documents and assets for ${target}"
    VERBATIM)

  add_executable(${target} "${root}/startup/main.cpp" "${work}/bundle.c")
  # GModule's pkg-config flags export every symbol of the executable, for GtkBuilder's handler
  # lookup, which we do not use: a fifth of the stripped size. Last, so that it wins.
  target_link_libraries(${target} PRIVATE wovo_startup wovo_shell_gtk PkgConfig::WOVO_GIO
    "-Wl,--no-export-dynamic")
  if(A_OUTPUT_DIR)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${A_OUTPUT_DIR}")
  endif()
endfunction()
