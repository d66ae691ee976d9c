# Published reference data lives beside the checkout; a clone elsewhere on the machine finds it at /work.
if(EXISTS "${CMAKE_SOURCE_DIR}/../shared/testdata")
  get_filename_component(QUARN_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/../shared/testdata" ABSOLUTE)
else()
  set(QUARN_TESTDATA_DIR "/work/shared/testdata")
endif()

# Precompiled headers, in sets that a target names (quarn_add_library's and quarn_add_test's PCH):
# what most of a target's files include and what seldom changes. A header is named as <...> so that
# the generated cmake_pch.hxx holds no absolute path and ccache hits survive a clone in another folder.
option(QUARN_PCH "Precompiled headers for the libraries and test programs" ON)
set(QUARN_PCH_std <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
    <type_traits> <unordered_map> <utility> <variant> <vector>)
# fmt and spdlog: only for targets that link spdlog::spdlog (its compile definitions must match).
set(QUARN_PCH_log <fmt/format.h> <spdlog/spdlog.h>)
set(QUARN_PCH_core <core/expected.hpp> <core/json/rules.hpp> <core/protocol/message.hpp>)
set(QUARN_PCH_async <common/async/async.hpp> <common/async/channel.hpp> <common/async/runtime.hpp>
    <common/async/task.hpp>)
set(QUARN_PCH_ui <ui/uicomponent.hpp> <ui/draw_context.hpp>)
set(QUARN_PCH_app <app/app_state/global.hpp> <app/app_state/app_state.hpp>)
set(QUARN_PCH_messages <core/protocol/messages.hpp>)
set(QUARN_PCH_app_harness <app/support/harness.hpp>)
set(QUARN_PCH_test <fstream> <sstream> <gtest/gtest.h> <gmock/gmock.h>)

# quarn_precompile(<target> <set>...)
#   The target's precompiled header: the standard set and the named ones.
function(quarn_precompile target)
  if(NOT QUARN_PCH)
    return()
  endif()
  set(headers ${QUARN_PCH_std})
  list(REMOVE_ITEM ARGN std)
  foreach(set IN LISTS ARGN)
    if(NOT DEFINED QUARN_PCH_${set})
      message(FATAL_ERROR "no precompiled header set named ${set}")
    endif()
    list(APPEND headers ${QUARN_PCH_${set}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  set_property(TARGET ${target} PROPERTY QUARN_PCH_ON TRUE)
endfunction()

# Unity batches: a library's or a test program's sources compiled a few to a translation unit, so that
# the headers they share (Asio, Beast, the protocol, spdlog, GoogleTest) are parsed and their templates
# generated once per batch instead of once per file. cmake/unity_batches.py keeps apart files that share a
# private name. QUARN_UNITY=OFF compiles every file alone: a CI build with it
# (QUARN_CMAKE_ARGS=-DQUARN_UNITY=OFF) shows a file that leans on what a neighbour included. A folder sets
# QUARN_UNITY_HERE OFF for its targets and those of its subfolders to compile their files alone.
option(QUARN_UNITY "Compile the libraries' sources in unity batches" ON)
# The test programs' batches are planned the same way, but not yet on by default.
option(QUARN_UNITY_TESTS "Compile the test programs' sources in unity batches too" OFF)
set(QUARN_UNITY_SIZE 6 CACHE STRING "Most sources in one unity batch")

# quarn_unity(<target> [ROOT <folder on the include path>])
#   Compiles the target's sources under ROOT (src/ by default) in unity batches (the sources stay listed,
#   as headers). Configure plans the batches and leaves room for more; each build re-checks the plan
#   against the sources as they are now and moves only a file whose private names now meet a neighbour's.
function(quarn_unity target)
  cmake_parse_arguments(ARG "" "ROOT" "" ${ARGN})
  if(NOT QUARN_UNITY OR (DEFINED QUARN_UNITY_HERE AND NOT QUARN_UNITY_HERE))
    return()
  endif()
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${CMAKE_SOURCE_DIR}/src)
  endif()
  get_target_property(sources ${target} SOURCES)
  set(files "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE file)
    # A file with flags of its own keeps them by compiling alone.
    set(own "")
    foreach(property GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${file} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND files ${file})
    endif()
  endforeach()
  list(LENGTH files count)
  if(count LESS 3)
    return()
  endif()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(script ${CMAKE_SOURCE_DIR}/cmake/unity_batches.py)
  string(REPLACE ";" "\n" listing "${files}")
  file(CONFIGURE OUTPUT ${folder}/${target}_sources.txt CONTENT "${listing}\n")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} ${target} ${ARG_ROOT} ${folder} ${QUARN_UNITY_SIZE}
                          ${folder}/${target}_sources.txt
                  OUTPUT_VARIABLE plan RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cmake/unity_batches.py failed for ${target}")
  endif()
  # A plan that runs out of room touches the stamp, and the next build configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${folder}/${target}_unity.stamp)
  string(REPLACE "\n" ";" lines "${plan}")
  set(alone "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^slots\\|(.*)$")
      set(slots ${CMAKE_MATCH_1})
    elseif(line MATCHES "^alone\\|(.*)$")
      list(APPEND alone ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(members ${files})
  list(REMOVE_ITEM members ${alone})
  if(NOT members)
    return()
  endif()
  string(REPLACE ";" "\n" listing "${members}")
  file(CONFIGURE OUTPUT ${folder}/${target}_members.txt CONTENT "${listing}\n")
  set(batches "")
  math(EXPR last "${slots} - 1")
  foreach(index RANGE ${last})
    list(APPEND batches ${folder}/${target}_unity_${index}.cpp)
  endforeach()
  add_custom_command(OUTPUT ${batches}
    COMMAND ${Python3_EXECUTABLE} ${script} ${target} ${ARG_ROOT} ${folder} ${QUARN_UNITY_SIZE}
            ${folder}/${target}_members.txt --slots ${slots}
    DEPENDS ${members} ${script} ${folder}/${target}_members.txt
    COMMENT "Checking the unity batches of ${target}" VERBATIM)
  set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  # A batch's members are included files to GCC, which then warns of their own anonymous types.
  set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  target_sources(${target} PRIVATE ${batches})
endfunction()

# quarn_add_library(<name> SOURCES ... [DEPS ...] [PCH std|<set>...])
#   A component's static library; its headers are included as "<component>/..." from src/.
function(quarn_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # a component folder that has no sources yet
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # Only where named: for a library of a few files, building the header costs more than it saves.
  if(ARG_PCH)
    quarn_precompile(${name} ${ARG_PCH})
  endif()
  # Once the folder's CMakeLists has set the properties of its sources.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL quarn_unity [[${name}]])")
endfunction()

# quarn-server without the screen server beside it (src/server/CMakeLists.txt), for the tests that run
# the server as a peer: they choose the screen server themselves (a stand-in, the real one or none).
set(QUARN_SERVER_WITHOUT_SCREEN_SERVER ${CMAKE_BINARY_DIR}/test-bin/quarn-server)

# CTest's time limit of a test: a guard against hangs only, far above what a test needs on a loaded
# machine (tests wait for their conditions under deadlines of their own).
set(QUARN_TEST_TIMEOUT 600)

# A test program's own code is built with -O1 in optimised builds: its files are GoogleTest cases and
# fixtures that need no speed, and -O3 spends a quarter of their compile time optimising them. The
# libraries they test keep the build type's flags.
set(QUARN_TEST_OPTIMIZE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)

# quarn_add_test(<component> SOURCES ... [DEPS ...] [LABELS ...] [PCH <set>...])
#   One GoogleTest executable per component; each test case is its own CTest test. Its precompiled
#   header (for six sources or more) holds GoogleTest and the named sets.
function(quarn_add_test component)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;PCH" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  set(exe ${component}_tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${exe} PRIVATE ${QUARN_WARNINGS})
  target_compile_options(${exe} PRIVATE ${QUARN_TEST_OPTIMIZE})
  # A program of a few files spends more building its precompiled header than the header saves.
  list(LENGTH ARG_SOURCES count)
  if(count GREATER_EQUAL 6)
    quarn_precompile(${exe} test ${ARG_PCH})
  endif()
  quarn_test_paths(${exe} QUARN_SOURCE_DIR "${CMAKE_SOURCE_DIR}" QUARN_BINARY_DIR "${CMAKE_BINARY_DIR}"
    QUARN_TESTDATA_DIR "${QUARN_TESTDATA_DIR}")
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(QUARN_UNITY_TESTS)
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL quarn_unity [[${exe}]] ROOT [[${CMAKE_SOURCE_DIR}/tests]])")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${QUARN_TEST_TIMEOUT})
  endif()
  # Shells started by tests read start-up files from HOME: give them an empty one, not the user's.
  set(test_home ${CMAKE_BINARY_DIR}/test-home)
  file(MAKE_DIRECTORY ${test_home})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${component};${ARG_LABELS}" ENVIRONMENT "HOME=${test_home}")
endfunction()

# quarn_test_paths(<test target> NAME VALUE [NAME VALUE ...])
#   Absolute paths a test program reads (VALUE may hold generator expressions). In the sources NAME stands
#   for quarn_test_path("NAME") (tests/test_paths.hpp, included into every source of the target), and the
#   values live in one generated source: the other sources' command lines are the same in every clone of
#   the project, so ccache reuses their objects for a checkout in another folder.
function(quarn_test_paths target)
  get_property(started TARGET ${target} PROPERTY QUARN_TEST_PATHS_STARTED)
  if(NOT started)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
    set_source_files_properties(${source} PROPERTIES GENERATED TRUE)
    target_sources(${target} PRIVATE ${source})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    # In the precompiled header where the target has one: an -include before it would disable it.
    get_property(pch TARGET ${target} PROPERTY QUARN_PCH_ON)
    if(pch)
      target_precompile_headers(${target} PRIVATE <test_paths.hpp>)
    else()
      target_compile_options(${target} PRIVATE -include test_paths.hpp)
    endif()
    set_property(TARGET ${target} PROPERTY QUARN_TEST_PATHS_STARTED TRUE)
    # Written once the folder's CMakeLists has added every path of the target.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _quarn_write_test_paths [[${target}]] [[${source}]])")
  endif()
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  while(count GREATER 1)
    list(POP_FRONT pairs name value)
    target_compile_definitions(${target} PRIVATE "${name}=quarn_test_path(\"${name}\")")
    set_property(TARGET ${target} APPEND PROPERTY QUARN_TEST_PATHS "${name}" "${value}")
    list(LENGTH pairs count)
  endwhile()
endfunction()

function(_quarn_write_test_paths target source)
  get_property(entries TARGET ${target} PROPERTY QUARN_TEST_PATHS)
  set(lookups "")
  list(LENGTH entries count)
  while(count GREATER 1)
    list(POP_FRONT entries name value)
    string(APPEND lookups "    if (std::strcmp(name, \"${name}\") == 0) return \"${value}\";\n")
    list(LENGTH entries count)
  endwhile()
  file(GENERATE OUTPUT ${source} CONTENT "// Generated by CMake: the absolute paths ${target} reads.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern \"C\" const char* quarn_test_path(const char* name) {
${lookups}    std::fprintf(stderr, \"no test path named %s\\n\", name);
    std::abort();
}
")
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
