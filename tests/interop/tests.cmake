# Interop of the crdt engine with the reference implementation (Node + @automerge/automerge):
# a small driver program exposes our engine over stdin/stdout to the Node tests.
add_executable(crdt_driver ${CMAKE_CURRENT_LIST_DIR}/CrdtDriver.cpp)
target_link_libraries(crdt_driver PRIVATE crdt Boost::json)

find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME crdt_interop
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/crdt-documents.test.mjs
          ${CMAKE_CURRENT_LIST_DIR}/crdt-random.test.mjs
          ${CMAKE_CURRENT_LIST_DIR}/crdt-trace.test.mjs
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(crdt_interop PROPERTIES
  ENVIRONMENT "CRDT_DRIVER=$<TARGET_FILE:crdt_driver>"
  TIMEOUT 600)
