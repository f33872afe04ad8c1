# The sharing sheet against the development relay, signed in through a real keyring: a program
# of its own run inside with-keyring.sh once the devserver's node_modules are in place.
file(GLOB settings_sharing_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(app_settings_sharing_tests ${settings_sharing_sources})
target_link_libraries(app_settings_sharing_tests PRIVATE folivar_app_test_support GTest::gtest_main)
add_test(NAME app_settings_sharing_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh $<TARGET_FILE:app_settings_sharing_tests>)
set_tests_properties(app_settings_sharing_tests PROPERTIES FIXTURES_REQUIRED devserver_node_modules TIMEOUT 300)

# The same sheet drawn in the real main window: signed in through the keyring, on Xvfb.
find_program(XVFB_RUN xvfb-run REQUIRED)
add_executable(app_settings_sharing_window_tests ${CMAKE_CURRENT_LIST_DIR}/window/ShareStoreSheetWindowTest.cpp)
target_link_libraries(app_settings_sharing_window_tests PRIVATE folivar_app_test_support GTest::gtest_main)
add_test(NAME app_settings_sharing_window_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh
    ${XVFB_RUN} --auto-servernum "--server-args=-screen 0 1280x1024x24 -nolisten tcp"
    $<TARGET_FILE:app_settings_sharing_window_tests>)
set_tests_properties(app_settings_sharing_window_tests PROPERTIES
  FIXTURES_REQUIRED devserver_node_modules TIMEOUT 300 ENVIRONMENT "GDK_BACKEND=x11;GTK_A11Y=none;NO_AT_BRIDGE=1")
