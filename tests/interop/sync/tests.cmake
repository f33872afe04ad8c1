# Sync between our engine and the reference implementation, which runs in a Node child process.
file(GLOB interop_sync_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(interop_sync_tests ${interop_sync_sources})
target_link_libraries(interop_sync_tests PRIVATE crdt folivar_test_support GTest::gtest_main)
gtest_discover_tests(interop_sync_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS interop)
