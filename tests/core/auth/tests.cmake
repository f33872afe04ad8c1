# The keychain tests talk to a real Secret Service. They live in their own program, outside
# the folder's gtest discovery, and run only in these two set-ups:
#  - a private D-Bus session with a fresh, unlocked gnome-keyring (with-keyring.sh);
#  - a session bus address that leads nowhere, so no Secret Service is reachable.
# Run any other way, every test of the program fails with a message saying so.
file(GLOB keyring_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/keyring/*.cpp)
add_executable(core_auth_keyring_tests ${keyring_sources})
target_link_libraries(core_auth_keyring_tests PRIVATE folivar_core folivar_test_support GTest::gtest_main)

add_test(NAME core_auth_keyring.GnomeKeyring
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-keyring.sh $<TARGET_FILE:core_auth_keyring_tests> --gtest_filter=Keyring*)
add_test(NAME core_auth_keyring.NoSecretService
  COMMAND ${CMAKE_COMMAND} -E env
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/folivar-test-bus FOLIVAR_TEST_KEYRING=unreachable
    $<TARGET_FILE:core_auth_keyring_tests> --gtest_filter=NoSecretService*)
set_tests_properties(core_auth_keyring.GnomeKeyring core_auth_keyring.NoSecretService PROPERTIES TIMEOUT 120
  LABELS core_auth_keyring_tests)
