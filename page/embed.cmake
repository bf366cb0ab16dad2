# Builds the control page as the host carries it: page/index.html with the
# configured addresses written into its constants and the product version
# into its footer, saved as HTML and as a C++ source that returns the same bytes.
#   cmake -DSOURCE=index.html -DAPI=<origin> -DEXIT_IP_URL=<url> -DVERSION=<x.y.z>
#         -DHTML=<out.html> -DCPP=<out.cpp> -P embed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/addresses.cmake)
fenro_check_page_addresses("${API}" "${EXIT_IP_URL}")

# Replaces the text of the page's string constant NAME, which must occur once.
function(bake name value)
  set(pattern "const ${name} = \"[^\"]*\"")
  string(REGEX MATCHALL "${pattern}" found "${page}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${SOURCE} must define `const ${name} = \"...\"` once, found ${count}")
  endif()
  string(REGEX REPLACE "${pattern}" "const ${name} = \"${value}\"" page "${page}")
  set(page "${page}" PARENT_SCOPE)
endfunction()

# Writes the version into the footer, "Fenro VPN v<version> · ...", which must occur once.
function(bake_version version)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)+$")
    message(FATAL_ERROR "VERSION must be numbers and dots such as 0.3.0: '${version}'")
  endif()
  set(pattern "<div class=\"foot\">Fenro VPN v[0-9.]+ ")
  string(REGEX MATCHALL "${pattern}" found "${page}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${SOURCE} must have one footer `<div class=\"foot\">Fenro VPN v...`, found ${count}")
  endif()
  string(REGEX REPLACE "${pattern}" "<div class=\"foot\">Fenro VPN v${version} " page "${page}")
  set(page "${page}" PARENT_SCOPE)
endfunction()

file(READ "${SOURCE}" page)
bake(API "${API}")
bake(EXIT_IP_URL "${EXIT_IP_URL}")
bake_version("${VERSION}")
file(WRITE "${HTML}" "${page}")

# Every byte as a \xNN escape, 32 bytes to a line.
file(READ "${HTML}" hex HEX)
string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(REPLACE "\n" "\"\n    \"" bytes "${bytes}")

file(WRITE "${CPP}" "// Generated from page/index.html by page/embed.cmake: edit the page, not this file.
#include \"page/control_page.h\"

namespace {

constexpr char kControlPage[] =
    \"${bytes}\";

}  // namespace

std::string_view controlPageHtml() {
  return {kControlPage, sizeof kControlPage - 1};
}
")
