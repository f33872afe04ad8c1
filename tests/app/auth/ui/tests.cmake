# The sign-in banner, account section and merge prompt as real widgets: under
# Xvfb with a real keyring (with-keyring-display.sh) and the development relay, one CTest entry
# per test.
file(GLOB auth_ui_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(app_auth_ui_tests ${auth_ui_sources})
target_link_libraries(app_auth_ui_tests PRIVATE folivar_app_test_support GTest::gtest_main)
set_target_properties(app_auth_ui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/with-keyring-display.sh)
gtest_discover_tests(app_auth_ui_tests TEST_PREFIX app_auth_ui_tests. DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED devserver_node_modules)
