# The account section against a real keyring and the development relay and auth server: a
# program of its own, run inside with-keyring.sh once the devserver's node_modules are in place.
file(GLOB account_relay_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(app_auth_relay_tests ${account_relay_sources})
target_link_libraries(app_auth_relay_tests PRIVATE folivar_app_test_support GTest::gtest_main)
add_test(NAME app_auth_relay_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh $<TARGET_FILE:app_auth_relay_tests>)
set_tests_properties(app_auth_relay_tests PROPERTIES FIXTURES_REQUIRED devserver_node_modules TIMEOUT 300)
