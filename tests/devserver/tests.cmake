# The development relay and auth server's own tests (node --test, driving it with the reference
# CRDT package as the client). Its node_modules normally come from scripts/install-deps.sh; the
# setup step installs them from the lock file when a worktree has none yet, so a plain
# `ctest` after a fresh checkout does not fail on a missing package.
find_program(NODE_EXECUTABLE node REQUIRED)
set(DEVSERVER_DIR ${PROJECT_SOURCE_DIR}/tools/devserver)
add_test(NAME devserver_npm_ci
  COMMAND bash -c "if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then npm ci --no-audit --no-fund; fi"
  WORKING_DIRECTORY ${DEVSERVER_DIR})
set_tests_properties(devserver_npm_ci PROPERTIES FIXTURES_SETUP devserver_node_modules TIMEOUT 300)
add_test(NAME devserver_tests
  COMMAND ${NODE_EXECUTABLE} --test --test-force-exit
  WORKING_DIRECTORY ${DEVSERVER_DIR})
set_tests_properties(devserver_tests PROPERTIES FIXTURES_REQUIRED devserver_node_modules TIMEOUT 300)
