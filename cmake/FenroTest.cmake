# fenro_test(NAME source... LIBS lib... [LOCK resource...])
# One test binary is one ctest entry: under Wine every process start costs
# about half a second, so the cases of a binary run in one process.
function(fenro_test name)
  cmake_parse_arguments(ARG "" "" "LIBS;LOCK" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  if(ARG_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCK}")
  endif()
endfunction()
