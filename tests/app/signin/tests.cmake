# Whole sign-ins against a real keyring and the development relay: a program of its own, run
# inside with-keyring.sh (private D-Bus session, fresh gnome-keyring, temporary HOME and XDG
# folders) once the devserver's node_modules are in place.
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(XVFB_RUN xvfb-run REQUIRED)
file(GLOB signin_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(app_signin_tests ${signin_sources})
target_link_libraries(app_signin_tests PRIVATE folivar_app_test_support GTest::gtest_main)
add_test(NAME app_signin_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh $<TARGET_FILE:app_signin_tests>
    --gtest_filter=-StartUpRace.*)
# Start-up and a callback racing for the session, fifty times over: long, so a run of its own.
add_test(NAME app_signin_start_up_race
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh $<TARGET_FILE:app_signin_tests>
    --gtest_filter=StartUpRace.*)
set_tests_properties(app_signin_start_up_race PROPERTIES
  FIXTURES_REQUIRED devserver_node_modules TIMEOUT 900 LABELS heavy)

# The real program under Xvfb, signed in by a second launch carrying the callback URL.
add_test(NAME app_signin_second_launch
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh
    ${XVFB_RUN} --auto-servernum "--server-args=-screen 0 1280x1024x24 -nolisten tcp" ${CMAKE_CURRENT_LIST_DIR}/second-launch.sh $<TARGET_FILE:folivar>)

set_tests_properties(app_signin_tests app_signin_second_launch PROPERTIES
  FIXTURES_REQUIRED devserver_node_modules TIMEOUT 300)
