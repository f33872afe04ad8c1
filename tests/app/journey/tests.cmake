# The journey: two instances of the program, each a journey instance (the application with a
# driver taking the test's commands), the folivar binary for the sign-in links, the development
# relay and auth server on the loopback ports FOLIVAR_ENV=local names, under Xvfb inside a
# private D-Bus session with a keyring (with-keyring.sh).
add_executable(journey_instance
  ${CMAKE_CURRENT_LIST_DIR}/driver/main.cpp ${CMAKE_CURRENT_LIST_DIR}/driver/JourneyDriver.cpp)
target_link_libraries(journey_instance PRIVATE folivar_app_test_support GTest::gtest)

add_library(journey_support STATIC ${CMAKE_CURRENT_LIST_DIR}/JourneyInstance.cpp)
target_include_directories(journey_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(journey_support PUBLIC folivar_app_test_support)
add_dependencies(journey_support journey_instance folivar)

# The development registry the journey installs from: the journey's notes app as a bundle, the
# only app of registry.json. A fixed time stamp gives the same archive for the same sources.
set(JOURNEY_APP ${PROJECT_SOURCE_DIR}/tests/fixtures/apps/journey-notes)
set(JOURNEY_REGISTRY ${CMAKE_CURRENT_BINARY_DIR}/journey-registry)
file(GLOB journey_app_files CONFIGURE_DEPENDS RELATIVE ${JOURNEY_APP} ${JOURNEY_APP}/*)
list(SORT journey_app_files)
list(TRANSFORM journey_app_files PREPEND ${JOURNEY_APP}/ OUTPUT_VARIABLE journey_app_sources)
add_custom_command(OUTPUT ${JOURNEY_REGISTRY}/journey-notes.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${JOURNEY_REGISTRY}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${JOURNEY_REGISTRY}/journey-notes.zip --format=zip --mtime=2026-01-01
    -- ${journey_app_files}
  WORKING_DIRECTORY ${JOURNEY_APP}
  DEPENDS ${journey_app_sources}
  COMMENT "Zipping the journey's notes app")
file(CONFIGURE OUTPUT ${JOURNEY_REGISTRY}/registry.json CONTENT [=[{"apps": [{
  "id": "journey-notes", "name": "Journey Notes", "description": "Notes of the journey test.",
  "author": "Folivar", "latestVersion": "1.0.0",
  "versions": [{"version": "1.0.0", "bundle": "journey-notes.zip"}]
}]}
]=])
add_custom_target(journey_registry DEPENDS ${JOURNEY_REGISTRY}/journey-notes.zip)

add_executable(app_journey_tests ${CMAKE_CURRENT_LIST_DIR}/JourneyTest.cpp)
target_link_libraries(app_journey_tests PRIVATE journey_support GTest::gtest_main)
target_compile_definitions(app_journey_tests PRIVATE FOLIVAR_JOURNEY_REGISTRY="${JOURNEY_REGISTRY}")
add_dependencies(app_journey_tests journey_registry)

find_program(XVFB_RUN xvfb-run REQUIRED)
add_test(NAME app_journey
  COMMAND ${PROJECT_SOURCE_DIR}/tests/core/auth/with-keyring.sh
    ${XVFB_RUN} --auto-servernum "--server-args=-screen 0 1280x1024x24 -nolisten tcp"
    ${CMAKE_CURRENT_LIST_DIR}/with-x11.sh $<TARGET_FILE:app_journey_tests>)
# The relay and auth server take the fixed loopback ports of FOLIVAR_ENV=local.
set_tests_properties(app_journey PROPERTIES
  FIXTURES_REQUIRED devserver_node_modules RESOURCE_LOCK loopback_devserver_ports TIMEOUT 300)
