# A helper program for the crash-safety test: it writes to stores until the test kills it.
add_executable(store_crash_writer ${CMAKE_CURRENT_LIST_DIR}/crash/StoreCrashWriter.cpp)
target_link_libraries(store_crash_writer PRIVATE folivar_core)
add_dependencies(core_storage_tests store_crash_writer)
target_compile_definitions(core_storage_tests PRIVATE STORE_CRASH_WRITER="$<TARGET_FILE:store_crash_writer>")
