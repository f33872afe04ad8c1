# The injected page script, run by Node in a simulated document (the same file the program
# embeds).
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME web_page_script
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/page-script.test.mjs
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(web_page_script PROPERTIES
  ENVIRONMENT "PAGE_SCRIPT=${PROJECT_SOURCE_DIR}/src/app/content/PageScript.js"
  TIMEOUT 120)

# The web host in a real WebKitGTK under Xvfb, with a real bridge handler on temporary stores.
file(GLOB WEB_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER WEB_HOST_SOURCES EXCLUDE REGEX "WebPageHarness\\.cpp$")
add_library(web_page_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/WebPageHarness.cpp)
target_include_directories(web_page_harness PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(web_page_harness PUBLIC folivar_app_test_support)
add_executable(web_host_tests ${WEB_HOST_SOURCES})
target_link_libraries(web_host_tests PRIVATE web_page_harness GTest::gtest_main)
# Listing the tests needs no display; each test runs on a display of its own.
set_target_properties(web_host_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/app/support/with-display.sh)
gtest_discover_tests(web_host_tests TEST_PREFIX web_host. DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
