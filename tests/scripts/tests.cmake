# scripts/run.sh as a newcomer runs it: in a scratch home, under Xvfb inside a private D-Bus
# session with a keyring (the sign-in callback stores its token), with the tests' build named
# by FOLIVAR_PREBUILT. It brings the development server up on its fixed loopback ports. The X
# server does not reset when its last client leaves, so the run after a closed one finds it.
add_executable(scripts_run_tests ${CMAKE_CURRENT_LIST_DIR}/RunScriptTest.cpp)
target_link_libraries(scripts_run_tests PRIVATE journey_support GTest::gtest_main)
add_dependencies(scripts_run_tests folivar example_apps)

find_program(XVFB_RUN xvfb-run REQUIRED)
add_test(NAME scripts_run
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh
    ${XVFB_RUN} --auto-servernum "--server-args=-screen 0 1280x1024x24 -nolisten tcp -noreset"
    ${PROJECT_SOURCE_DIR}/tests/app/journey/with-x11.sh $<TARGET_FILE:scripts_run_tests>)
set_tests_properties(scripts_run PROPERTIES
  FIXTURES_REQUIRED devserver_node_modules RESOURCE_LOCK loopback_devserver_ports TIMEOUT 300 LABELS heavy)

# The folivar:// handler run.sh installs, opened through xdg-open (with and without a desktop
# environment) and gio, with a stand-in program: no build, display or server needed.
find_program(XDG_OPEN xdg-open REQUIRED)
find_program(GIO_TOOL gio REQUIRED)
add_test(NAME scripts_desktop_entry
  COMMAND /bin/bash ${CMAKE_CURRENT_LIST_DIR}/desktop-entry-test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(scripts_desktop_entry PROPERTIES TIMEOUT 120)
