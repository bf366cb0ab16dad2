# Third-party pieces. WIN32 means the target is Windows, built natively or
# cross-compiled; FENRO_WINE means the Windows programs are run under Wine here.

if(CMAKE_CROSSCOMPILING AND CMAKE_HOST_UNIX)
  set(FENRO_WINE ON)
  # nlohmann/json is header-only: expose just its own folder, never all of
  # /usr/include, to the Windows compiler.
  set(FENRO_JSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${FENRO_JSON_INCLUDE})
  file(CREATE_LINK /usr/include/nlohmann ${FENRO_JSON_INCLUDE}/nlohmann SYMBOLIC)
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE ${FENRO_JSON_INCLUDE})
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

  # GoogleTest built for Windows from Debian's sources.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # Tests run under Wine in a prefix of this build folder's own.
  set(FENRO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh ${FENRO_WINEPREFIX})
else()
  set(FENRO_WINE OFF)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(GTest REQUIRED)
endif()

# Benchmarks are built where Google Benchmark is found; nothing else needs it.
find_package(benchmark QUIET)

if(WIN32)
  enable_language(RC)
endif()
