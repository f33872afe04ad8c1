# The development relay and auth server's own tests (node --test, driving it with the reference
# CRDT package as the client). Its node_modules come from scripts/install-deps.sh.
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME devserver_tests
  COMMAND ${NODE_EXECUTABLE} --test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tools/devserver)
set_tests_properties(devserver_tests PROPERTIES TIMEOUT 300)
