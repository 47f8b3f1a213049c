# Unit tests of the Windows build, run by CTest under wine (the toolchain's cross emulator, scripts/wine-run.sh).
#
# All tests of one run share one fresh wine prefix: the fixture test wine.prefix makes it and starts its persistent
# wine server, wine.stop ends that server. Listing a test binary's cases at build time would need wine during the
# build, so on Windows gtest_discover_tests() registers each test binary as one CTest test that runs all its cases
# (GoogleTest reports every failing case in the output); the test folders call it as on Linux.
set(ERVO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
add_test(NAME wine.prefix COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix.sh create ${ERVO_WINEPREFIX})
set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP ervo_wine TIMEOUT 300)
add_test(NAME wine.stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix.sh stop ${ERVO_WINEPREFIX})
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP ervo_wine)

# Marks `test` as one that runs under the run's wine prefix.
function(ervo_wine_test test)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ervo_wine)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "ERVO_WINEPREFIX=${ERVO_WINEPREFIX}")
endfunction()

function(gtest_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;TEST_SUFFIX;WORKING_DIRECTORY;DISCOVERY_TIMEOUT;DISCOVERY_MODE;TEST_LIST;XML_OUTPUT_DIR"
                        "EXTRA_ARGS;PROPERTIES;TEST_FILTER")
  set(name "${arg_TEST_PREFIX}${target}${arg_TEST_SUFFIX}")
  set(filter "")
  if(arg_TEST_FILTER)
    set(filter "--gtest_filter=${arg_TEST_FILTER}")
  endif()
  if(arg_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${target} ${filter} ${arg_EXTRA_ARGS} WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${target} ${filter} ${arg_EXTRA_ARGS})
  endif()
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
  # A whole binary's cases in one run: the per-case limits of the Linux build do not fit.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  ervo_wine_test(${name})
endfunction()
