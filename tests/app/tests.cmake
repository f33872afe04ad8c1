# Tests of the shell that need more than a plain process.
#
# The keychain tests run AppState against a real gnome-keyring in a private D-Bus session
# (with-keyring.sh of the sign-in tests), in their own program outside gtest discovery.
file(GLOB app_keyring_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/keyring/*.cpp)
add_executable(app_keyring_tests ${app_keyring_sources})
target_link_libraries(app_keyring_tests PRIVATE folivar_app_test_support GTest::gtest_main)
add_test(NAME app_keyring.GnomeKeyring
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh $<TARGET_FILE:app_keyring_tests>)
set_tests_properties(app_keyring.GnomeKeyring PROPERTIES TIMEOUT 120)

# Tests that show windows run under Xvfb inside a private D-Bus session (with-display.sh), one
# CTest entry per test. Every later screen registers its folder of UI tests the same way:
#   folivar_ui_tests(<folder relative to tests/app>)
# builds tests/app/<folder>/*.cpp into app_<folder>_tests.
function(folivar_ui_tests folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${folder}/*.cpp)
  string(REPLACE "/" "_" name "app_${folder}_tests")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE folivar_app_test_support GTest::gtest_main)
  add_dependencies(${name} folivar)
  # Listing the tests needs no display; running each one goes through the wrapper.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support/with-display.sh)
  gtest_discover_tests(${name} TEST_PREFIX ${name}. DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endfunction()

folivar_ui_tests(ui)
folivar_ui_tests(settings/ui)

# The desktop entry must stay valid for the desktop to offer it as the folivar:// handler.
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
add_test(NAME app_packaging.DesktopEntryIsValid
  COMMAND ${DESKTOP_FILE_VALIDATE} ${PROJECT_SOURCE_DIR}/packaging/folivar.desktop)

# The model tests install the sample apps the build zips.
add_dependencies(app_tests example_apps)
add_dependencies(app_settings_tests example_apps)
target_link_libraries(app_settings_ui_tests PRIVATE web_page_harness)
add_dependencies(app_settings_ui_tests example_apps)
