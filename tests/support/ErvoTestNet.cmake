# include(${PROJECT_SOURCE_DIR}/tests/support/ErvoTestNet.cmake) in a tests/ folder, then
#   ervo_run_in_test_net(<executable target>)
# makes every test of that target (add_test with the target as command, or gtest_discover_tests) run inside
# with-test-net: the test CA trusted, the test names resolving to a loopback address of the test's own.
# ERVO_WITH_TEST_NET is the wrapper command (a list) for add_test(COMMAND ...) of scripts, e.g.
#   add_test(NAME x COMMAND ${ERVO_WITH_TEST_NET} python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_x.py)
set(ERVO_TEST_CA_DIR ${PROJECT_BINARY_DIR}/test-ca)
set(ERVO_WITH_TEST_NET ${PROJECT_SOURCE_DIR}/tests/support/with-test-net --ca-dir ${ERVO_TEST_CA_DIR} --)
set(ERVO_TEST_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/tests/support)

function(ervo_run_in_test_net target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${ERVO_WITH_TEST_NET}")
endfunction()
