# fenro_check_page_addresses(API_ORIGIN EXIT_IP_URL)
# Stops with an error unless both addresses can be built into the control page
# as they are: the backend as an origin (no path, no trailing slash), the
# exit-address service as a URL without query or fragment (the page adds
# "?format=json"), each on https:// unless its host is a loopback address or
# a name under the reserved .test domain, which never leaves a test machine.
function(fenro_check_page_addresses api exit_url)
  _fenro_check_page_address(FENRO_API_ORIGIN "${api}" path)
  if(path STREQUAL "/")
    message(FATAL_ERROR "FENRO_API_ORIGIN must not end with a slash: '${api}'")
  elseif(NOT path STREQUAL "")
    message(FATAL_ERROR "FENRO_API_ORIGIN must be an origin, without a path: '${api}'")
  endif()
  _fenro_check_page_address(FENRO_EXIT_IP_URL "${exit_url}" path)
endfunction()

# fenro_origin_authority(ORIGIN OUT_AUTHORITY)
# The host and port of a checked origin as a request names them ("host:port",
# the host in lower case, the scheme's port when the origin gives none).
function(fenro_origin_authority origin out_authority)
  string(TOLOWER "${origin}" lower)
  string(REGEX MATCH "^(https?)://(\\[[^]]+\\]|[^:/]+)(:([0-9]+))?" authority "${lower}")
  set(port "${CMAKE_MATCH_4}")
  if(port STREQUAL "")
    set(port 443)
    if(CMAKE_MATCH_1 STREQUAL "http")
      set(port 80)
    endif()
  endif()
  set(${out_authority} "${CMAKE_MATCH_2}:${port}" PARENT_SCOPE)
endfunction()

# Splits one address, checks its form and scheme, and returns its path in OUT_PATH.
function(_fenro_check_page_address name url out_path)
  set(host_form "([a-z0-9.-]+|\\[[0-9a-f:.]+\\])")
  string(TOLOWER "${url}" lower)
  if(NOT lower MATCHES "^(https?)://${host_form}(:[0-9]+)?(/[-a-z0-9._~%/+=,:@]*)?$")
    message(FATAL_ERROR "${name} must be an http(s) address such as https://api.fenro.example, without query, fragment or quotes: '${url}'")
  endif()
  set(scheme "${CMAKE_MATCH_1}")
  set(host "${CMAKE_MATCH_2}")
  set(path "${CMAKE_MATCH_4}")
  if(scheme STREQUAL "http" AND NOT host MATCHES "^(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\]|([a-z0-9-]+\\.)+test)$")
    message(FATAL_ERROR "${name} must use https:// unless its host is a loopback address or under .test: '${url}'")
  endif()
  set(${out_path} "${path}" PARENT_SCOPE)
endfunction()
