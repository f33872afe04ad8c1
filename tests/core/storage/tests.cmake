# A helper program for the crash-safety test: it writes to stores until the test kills it.
add_executable(store_crash_writer ${CMAKE_CURRENT_LIST_DIR}/crash/StoreCrashWriter.cpp)
target_link_libraries(store_crash_writer PRIVATE folivar_core)
add_dependencies(core_storage_tests store_crash_writer)

# The kill tests' writer, and the fail-point library that kills it at the next flush of a
# store's objects/ folder once armed.
add_executable(store_kill_writer ${CMAKE_CURRENT_LIST_DIR}/crash/StoreKillWriter.cpp)
target_link_libraries(store_kill_writer PRIVATE folivar_core)
add_dependencies(core_storage_tests store_kill_writer fail_points)

# Stores under injected file-system errors: a program of its own, run with the fail-point
# library preloaded.
add_executable(core_storage_fault_tests ${CMAKE_CURRENT_LIST_DIR}/faults/StoreFaultTest.cpp)
target_link_libraries(core_storage_fault_tests PRIVATE folivar_core folivar_test_support GTest::gtest_main)
add_dependencies(core_storage_fault_tests fail_points)
add_test(NAME core_storage_fault_tests COMMAND core_storage_fault_tests)
set_tests_properties(core_storage_fault_tests PROPERTIES TIMEOUT 300 LABELS core_storage_fault_tests
  ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:fail_points>;ASAN_OPTIONS=verify_asan_link_order=0")

# A hundred and more kills of a writer doing every kind of write: a program and a CTest entry
# of its own, since it runs for a minute or two.
add_executable(core_storage_kill_tests ${CMAKE_CURRENT_LIST_DIR}/kill/StoreKillTest.cpp)
target_link_libraries(core_storage_kill_tests PRIVATE folivar_core folivar_test_support GTest::gtest_main)
add_dependencies(core_storage_kill_tests store_kill_writer)
add_test(NAME core_storage_kill_tests COMMAND core_storage_kill_tests)
set_tests_properties(core_storage_kill_tests PROPERTIES TIMEOUT 300 LABELS "heavy;core_storage_kill_tests")
