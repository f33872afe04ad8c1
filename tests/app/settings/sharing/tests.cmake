# The sharing sheet against the development relay, signed in through a real keyring: a program
# of its own run inside with-keyring.sh once the devserver's node_modules are in place.
file(GLOB settings_sharing_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(app_settings_sharing_tests ${settings_sharing_sources})
target_link_libraries(app_settings_sharing_tests PRIVATE folivar_app_test_support GTest::gtest_main)
add_test(NAME app_settings_sharing_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh $<TARGET_FILE:app_settings_sharing_tests>)
set_tests_properties(app_settings_sharing_tests PROPERTIES FIXTURES_REQUIRED devserver_node_modules TIMEOUT 300)
