# fenro_test(NAME source... LIBS lib... [LOCK resource...] [DISPLAY])
# One test binary is one ctest entry: under Wine every process start costs
# about half a second, so the cases of a binary run in one process.
# DISPLAY: the test's windows need a screen; under Wine it gets an Xvfb and a
# prefix of its own. Wine's desktop process takes the display of the program
# that starts it, and in the shared prefix that may have been a test without
# one, under which no console or desktop window shows.
# Every other test under Wine runs with the run's one wineserver (the
# wine_server fixture, tests/CMakeLists.txt).
function(fenro_test name)
  cmake_parse_arguments(ARG "DISPLAY" "" "LIBS;LOCK" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_DISPLAY AND FENRO_WINE)
    find_program(FENRO_XVFB_RUN xvfb-run REQUIRED)
    add_test(NAME ${name} COMMAND ${FENRO_XVFB_RUN} -a ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh
      ${FENRO_WINEPREFIX}-${name} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
    if(FENRO_WINE)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_server)
    endif()
  endif()
  # Generous: only a test that hangs gets near it, and then ends there.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(ARG_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCK}")
  endif()
endfunction()
