# Published reference data lives beside the checkout; a clone elsewhere on the machine finds it at /work.
if(EXISTS "${CMAKE_SOURCE_DIR}/../shared/testdata")
  get_filename_component(QUARN_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/../shared/testdata" ABSOLUTE)
else()
  set(QUARN_TESTDATA_DIR "/work/shared/testdata")
endif()

# quarn_add_library(<name> SOURCES ... [DEPS ...])
#   A component's static library; its headers are included as "<component>/..." from src/.
function(quarn_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # a component folder that has no sources yet
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# CTest's time limit of a test: a guard against hangs only, far above what a test needs on a loaded
# machine (tests wait for their conditions under deadlines of their own).
set(QUARN_TEST_TIMEOUT 600)

# quarn_add_test(<component> SOURCES ... [DEPS ...] [LABELS ...])
#   One GoogleTest executable per component; each test case is its own CTest test.
function(quarn_add_test component)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  set(exe ${component}_tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${exe} PRIVATE ${QUARN_WARNINGS})
  target_compile_definitions(${exe} PRIVATE
    QUARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUARN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUARN_TESTDATA_DIR="${QUARN_TESTDATA_DIR}")
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${QUARN_TEST_TIMEOUT})
  endif()
  # Shells started by tests read start-up files from HOME: give them an empty one, not the user's.
  set(test_home ${CMAKE_BINARY_DIR}/test-home)
  file(MAKE_DIRECTORY ${test_home})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${component};${ARG_LABELS}" ENVIRONMENT "HOME=${test_home}")
endfunction()

# quarn_add_bench(<name> SOURCES ... [DEPS ...])
function(quarn_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quarn_bench_support benchmark::benchmark)
endfunction()

# quarn_add_fuzzer(<name> SOURCES ... [DEPS ...] [DICT <file>])
#   A fuzz target: a source defining LLVMFuzzerTestOneInput, its seeds in <name>/seeds/ and every input
#   that ever failed in <name>/regressions/, both beside the source. With QUARN_FUZZ=ON (clang) it is a
#   libFuzzer program; in the normal test build it links into the replay driver instead and CTest runs
#   it over both folders (test "fuzz.<name>"), so the target builds and runs on every test run.
function(quarn_add_fuzzer name)
  cmake_parse_arguments(ARG "" "DICT" "SOURCES;DEPS" ${ARGN})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${name}/seeds)
  set(regressions ${CMAKE_CURRENT_SOURCE_DIR}/${name}/regressions)
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed folder ${seeds}")
  endif()
  if(QUARN_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(dict "")
    if(ARG_DICT)
      set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT})
    endif()
    # scripts/fuzz.sh reads this list: name, program, seeds, regressions, dictionary.
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}.txt
      CONTENT "${name}\t$<TARGET_FILE:${name}>\t${seeds}\t${regressions}\t${dict}\n")
  elseif(QUARN_BUILD_TESTS)
    add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME fuzz.${name} COMMAND ${name} ${seeds} ${regressions})
    set(test_home ${CMAKE_BINARY_DIR}/test-home)
    file(MAKE_DIRECTORY ${test_home})
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz ENVIRONMENT "HOME=${test_home}")
  else()
    return()
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
