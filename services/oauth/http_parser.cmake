# The HTTP request parser of the OAuth listener: nodejs http-parser, from the
# Debian package libhttp-parser-dev, which ships no pkg-config file.
include_guard(GLOBAL)
find_path(WOVO_HTTP_PARSER_INCLUDE_DIR http_parser.h)
find_library(WOVO_HTTP_PARSER_LIBRARY http_parser)
if(NOT WOVO_HTTP_PARSER_INCLUDE_DIR OR NOT WOVO_HTTP_PARSER_LIBRARY)
  message(FATAL_ERROR "http_parser not found: install the Debian package libhttp-parser-dev")
endif()
add_library(wovo::http_parser UNKNOWN IMPORTED GLOBAL)
set_target_properties(wovo::http_parser PROPERTIES
  IMPORTED_LOCATION "${WOVO_HTTP_PARSER_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${WOVO_HTTP_PARSER_INCLUDE_DIR}")
