# The sync engine against the development relay: a program of its own, so that it runs after
# the devserver's node_modules are in place.
find_program(NODE_EXECUTABLE node REQUIRED)
file(GLOB sync_relay_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/relay/*.cpp)
add_executable(core_sync_relay_tests ${sync_relay_sources})
target_link_libraries(core_sync_relay_tests PRIVATE folivar_core folivar_test_support GTest::gtest_main)
add_test(NAME core_sync_relay_tests COMMAND core_sync_relay_tests --gtest_filter=-LargeStoreSync.*:ConfiguredRelay.*)
set_tests_properties(core_sync_relay_tests PROPERTIES FIXTURES_REQUIRED devserver_node_modules TIMEOUT 300
  LABELS core_sync_relay_tests)
# The ~50 MB store runs on its own, so that it overlaps the other tests.
add_test(NAME core_sync_relay_large_store COMMAND core_sync_relay_tests --gtest_filter=LargeStoreSync.*)
set_tests_properties(core_sync_relay_large_store PROPERTIES FIXTURES_REQUIRED devserver_node_modules TIMEOUT 300
  LABELS "heavy;core_sync_relay_tests")

# The suite that needs the relay on its configured loopback port runs in a network namespace of
# its own, with only its loopback interface, so the fixed port is never taken by anything else.
find_program(UNSHARE_EXECUTABLE unshare REQUIRED)
find_program(IP_EXECUTABLE ip REQUIRED)
add_test(NAME core_sync_configured_relay_tests
         COMMAND ${UNSHARE_EXECUTABLE} --net -- /bin/sh -c "${IP_EXECUTABLE} link set lo up && exec \"$0\" --gtest_filter=ConfiguredRelay.*"
                 $<TARGET_FILE:core_sync_relay_tests>)
set_tests_properties(core_sync_configured_relay_tests PROPERTIES FIXTURES_REQUIRED devserver_node_modules TIMEOUT 120
  LABELS core_sync_relay_tests)
