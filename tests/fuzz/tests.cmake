# libFuzzer targets, built only with the fuzz preset (clang with ASan/UBSan):
#   cmake --preset fuzz && cmake --build --preset fuzz --target fuzzers && ctest --test-dir build/fuzz -L fuzz
# Each tests/fuzz/<name>.cpp is one fuzzer. CTest first replays its seed corpus
# (tests/fuzz/corpus/<name>) and every input that once crashed it (tests/crdt/fixtures/fuzz/<name>,
# where a crash found later is to be kept), then fuzzes it briefly. New crashes are written to
# build/fuzz/fuzz-artifacts/.
if(NOT FOLIVAR_BUILD_FUZZERS)
  return()
endif()

set(FOLIVAR_FUZZ_SECONDS 20 CACHE STRING "How long CTest runs each fuzzer")
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_custom_target(fuzzers)
foreach(source ${fuzz_sources})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE crdt)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})

  set(inputs ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  if(EXISTS ${PROJECT_SOURCE_DIR}/tests/crdt/fixtures/fuzz/${name})
    list(APPEND inputs ${PROJECT_SOURCE_DIR}/tests/crdt/fixtures/fuzz/${name})
  endif()
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${work} ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  add_test(NAME fuzz.${name}.replay COMMAND ${name} -runs=0 ${inputs})
  add_test(NAME fuzz.${name} COMMAND ${name} -max_total_time=${FOLIVAR_FUZZ_SECONDS} -rss_limit_mb=2048
           -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-artifacts/${name}- ${work} ${inputs})
  set_tests_properties(fuzz.${name}.replay fuzz.${name} PROPERTIES LABELS fuzz)
endforeach()
