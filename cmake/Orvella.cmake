# Shared build helpers for every component.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# Every warning flag is set here, once. GCC 12 reports a false mismatched
# new/delete inside Boost.Asio's coroutine frames, so that one is off for GCC.
add_library(orvella_warnings INTERFACE)
target_compile_options(orvella_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local -Wno-mismatched-new-delete>)

add_library(orvella_flags INTERFACE)
target_include_directories(orvella_flags INTERFACE ${PROJECT_SOURCE_DIR})
# spdlog (with its fmt) is in the shared precompiled header, so every target links
# it and sees its definitions: a header built without them would not be usable.
find_package(spdlog REQUIRED)
target_link_libraries(orvella_flags INTERFACE orvella_warnings Threads::Threads spdlog::spdlog)
# -pthread everywhere: GLib's pkg-config flags bring it (and its _REENTRANT) to some
# targets, and the shared precompiled headers need one set of definitions.
target_compile_options(orvella_flags INTERFACE -pthread)
target_link_options(orvella_flags INTERFACE -pthread)
if(ORVELLA_SANITIZE AND ORVELLA_FUZZ)
  # clang 14 cannot emit our coroutine code with UBSan or ASan's use-after-scope checks
  # ("cannot represent a difference across sections"); a fuzzing build has ASan
  # everywhere and UBSan on the fuzzed readers (orvella_fuzz_target).
  target_compile_options(orvella_flags INTERFACE -fsanitize=address -fno-sanitize-address-use-after-scope
    -fno-omit-frame-pointer)
  target_link_options(orvella_flags INTERFACE -fsanitize=address,undefined)
elseif(ORVELLA_SANITIZE)
  target_compile_options(orvella_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orvella_flags INTERFACE -fsanitize=address,undefined)
endif()
if(ORVELLA_TSAN)
  target_compile_options(orvella_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(orvella_flags INTERFACE -fsanitize=thread)
endif()

# Debug sections are most of every program's size (Asio's template names alone come
# to ~100 MB in a test program), so they are compressed: a build tree takes about
# 2 GB instead of 5. Objects get zlib, all GCC 12 can write; linked programs get
# zstd, which is quicker and which gdb and binutils here read. llvm-symbolizer 14
# reads only zlib, so the sanitizer builds keep zlib throughout.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
# mold links where it is installed: a test program takes it 3.5 s of CPU against GNU ld's
# 4.8, spread over the cores, where ld works on one.
check_linker_flag(CXX -fuse-ld=mold ORVELLA_LD_MOLD)
if(ORVELLA_LD_MOLD)
  target_link_options(orvella_flags INTERFACE -fuse-ld=mold)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=mold)
endif()
check_cxx_compiler_flag(-gz ORVELLA_HAS_GZ)
check_linker_flag(CXX -Wl,--compress-debug-sections=zstd ORVELLA_LD_ZSTD)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(ORVELLA_HAS_GZ)
  target_compile_options(orvella_flags INTERFACE -gz)
  if(ORVELLA_LD_ZSTD AND NOT ORVELLA_SANITIZE AND NOT ORVELLA_TSAN AND NOT ORVELLA_FUZZ)
    target_link_options(orvella_flags INTERFACE -Wl,--compress-debug-sections=zstd)
  else()
    target_link_options(orvella_flags INTERFACE -gz)
  endif()
endif()

# Test code is glue around the libraries it checks: its own translation units are
# optimised lightly, which halves their build time. The libraries under test keep the
# build type's flags.
set(ORVELLA_TEST_CODE_FLAGS $<$<CONFIG:RelWithDebInfo,Release>:-O1>)

# The optimised build carries line tables and function names (-g1): backtraces, sanitizer
# reports and perf keep their file and line, gdb loses optimised locals it could rarely show
# anyway, and every unit builds a sixth faster (peer_session.cpp: 39 s of CPU at -g, 33 at -g1).
# Test code gets its line tables here too. At -g1 GCC tracks no variable locations, so no flag
# needs to turn that tracking off.
target_compile_options(orvella_flags INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)

# Two precompiled headers shared by the JSON and Asio users: the heavy headers
# they reach (nlohmann json, Boost.Asio's coroutine core, spdlog), and the same
# plus GoogleTest for the tests. Each is compiled once and reused, so every
# consumer must be built with the same flags as its donor; CMake adds
# -Winvalid-pch to every consumer, which says when one is not. A target that
# uses none of them says NO_PCH, since loading the header costs more than it
# saves there.
set(ORVELLA_PCH_HEADERS
  <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/post.hpp>
  <spdlog/spdlog.h>
  <string>
  <vector>
  <memory>
  <optional>
  <functional>
  <chrono>)
file(WRITE ${CMAKE_BINARY_DIR}/orvella_pch_donor.cpp "// Compiles the shared precompiled headers.\n")
add_library(orvella_pch_lib OBJECT ${CMAKE_BINARY_DIR}/orvella_pch_donor.cpp)
target_link_libraries(orvella_pch_lib PRIVATE orvella_flags)
target_precompile_headers(orvella_pch_lib PRIVATE ${ORVELLA_PCH_HEADERS})
add_library(orvella_pch_test OBJECT ${CMAKE_BINARY_DIR}/orvella_pch_donor.cpp)
target_link_libraries(orvella_pch_test PRIVATE orvella_flags GTest::gmock GTest::gtest)
target_compile_options(orvella_pch_test PRIVATE ${ORVELLA_TEST_CODE_FLAGS})
target_precompile_headers(orvella_pch_test PRIVATE ${ORVELLA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Targets are defined and linked through these helpers only: scripts/check-deps reads
# their SOURCES and DEPS, and fails on a link or include folder set any other way.

# A unity unit includes its sources as if they were headers, and GCC then warns
# (-Wsubobject-linkage) about every type of a source's own that a coroutine keeps across a
# suspension (a lambda, a file-local struct): the frame is a type with linkage whose member's
# type has none. Each source is included once, so the warning is a false alarm there; it is
# silenced around each included source (with the headers that source is the first to include),
# and stays on for the rest of the unit and for the units built on their own.
set(ORVELLA_UNITY_BEFORE [=[
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif]=])
set(ORVELLA_UNITY_AFTER [=[
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif]=])

# orvella_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [NO_PCH])
# A static library whose headers are included from the repository root ("common/json/json.hpp").
# PRIVATE_DEPS are used by its sources only, not by its headers.
# Its sources build as one unity unit, as the test programs' do, and for the same reason: their
# file-local names must therefore differ from file to file, or the file stays apart
# (SKIP_UNITY_BUILD_INCLUSION).
function(orvella_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  list(LENGTH ARG_SOURCES count)
  if(count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0
      UNITY_BUILD_CODE_BEFORE_INCLUDE "${ORVELLA_UNITY_BEFORE}" UNITY_BUILD_CODE_AFTER_INCLUDE "${ORVELLA_UNITY_AFTER}")
  endif()
  target_link_libraries(${name} PUBLIC orvella_flags ${ARG_DEPS})
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  if(NOT ARG_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM orvella_pch_lib)
  endif()
endfunction()

# orvella_executable(<name> SOURCES ... [DEPS ...] [STANDALONE])
# A program: one of ours, a helper program of the tests, or a tool of the build.
# STANDALONE builds it without the tree's shared flags (a plain C program, a build tool).
function(orvella_executable name)
  cmake_parse_arguments(ARG "STANDALONE" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_STANDALONE)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  else()
    target_link_libraries(${name} PRIVATE orvella_flags ${ARG_DEPS})
  endif()
endfunction()

# Under the sanitizers every process start and allocation costs several times more, and on a
# loaded machine everything does: the CTest limits of a tree, and the waits of its tests (through
# ORVELLA_TEST_TIME_FACTOR in their environment, see tests/support/eventually.hpp), are the ones
# written here times the tree's factor times the load factor, which scripts/test sets from the
# machine's load when it runs the suite.
set(ORVELLA_TEST_LOAD_FACTOR 1 CACHE STRING "How many times slower than usual this machine runs the tests (a whole number)")
if(NOT ORVELLA_TEST_LOAD_FACTOR MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "ORVELLA_TEST_LOAD_FACTOR must be a whole number of at least 1, not \"${ORVELLA_TEST_LOAD_FACTOR}\"")
endif()
if(ORVELLA_SANITIZE OR ORVELLA_TSAN)
  math(EXPR ORVELLA_TEST_TIME_FACTOR "3 * ${ORVELLA_TEST_LOAD_FACTOR}")
else()
  set(ORVELLA_TEST_TIME_FACTOR ${ORVELLA_TEST_LOAD_FACTOR})
endif()

# orvella_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [WRAPPER cmd...] [NO_PCH])
# A GoogleTest executable whose cases are listed to CTest one by one.
# WRAPPER runs each case under a command from the test rig (tests/rig/with-xvfb, ...).
# A test program's sources build as one unit: its files instantiate the same coroutine and
# GoogleTest templates, and one unit does that once (host_formats_tests: 97 s of CPU as nine
# units, 25 s as one). Their file-local names must therefore differ from file to file.
function(orvella_test name)
  cmake_parse_arguments(ARG "NO_PCH;SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orvella_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${ORVELLA_TEST_CODE_FLAGS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${ORVELLA_UNITY_BEFORE}" UNITY_BUILD_CODE_AFTER_INCLUDE "${ORVELLA_UNITY_AFTER}")
  if(NOT ARG_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM orvella_pch_test)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${ORVELLA_TEST_TIME_FACTOR}")
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "ORVELLA_TEST_TIME_FACTOR=${ORVELLA_TEST_TIME_FACTOR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    # A case heavy enough to be starved by the rest of a parallel run runs alone.
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ARG_WRAPPER)
    # Used by gtest_discover_tests both to list the cases and to run each one.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_WRAPPER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}." PROPERTIES ${props})
endfunction()

# orvella_fuzz_target(<name> SOURCES ... DEPS ... SEEDS <folder> [DICT <file>] [MAX_LEN n]
#                     [INSTRUMENT <library sources>] [PLAIN <sources>])
# A libFuzzer target (clang, ORVELLA_FUZZ=ON only). The reader sources named by
# INSTRUMENT (of a library defined in the same folder) get coverage feedback; the
# rest of the tree is not instrumented, since clang 14 cannot emit coverage tables
# for coroutines; PLAIN sources of the target (its coroutine drivers) are built like the
# rest of the tree, without the fuzzer's flags. Every target is listed in
# fuzz-targets.txt of the build tree (name, seed folder, dictionary, maximum input
# length), which scripts/fuzz reads; `fuzz_all` builds them all.
if(ORVELLA_FUZZ AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "")
endif()
function(orvella_fuzz_target name)
  if(NOT ORVELLA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;DICT;MAX_LEN" "SOURCES;DEPS;INSTRUMENT;PLAIN" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "${name} needs clang; not built")
    return()
  endif()
  if(ARG_INSTRUMENT)
    set_property(SOURCE ${ARG_INSTRUMENT} APPEND PROPERTY COMPILE_OPTIONS
      -fsanitize=fuzzer-no-link,undefined -fno-sanitize-recover=undefined)
    # The shared precompiled header is built without the instrumentation flag.
    set_property(SOURCE ${ARG_INSTRUMENT} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  endif()
  set(plain_objects)
  if(ARG_PLAIN)
    add_library(${name}_plain OBJECT ${ARG_PLAIN})
    target_link_libraries(${name}_plain PRIVATE orvella_flags ${ARG_DEPS})
    set(plain_objects $<TARGET_OBJECTS:${name}_plain>)
  endif()
  add_executable(${name} ${ARG_SOURCES} ${plain_objects})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE orvella_flags ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_all ${name})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(dict "-")
  if(ARG_DICT)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT})
  endif()
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt
    "${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS} ${dict} ${ARG_MAX_LEN}\n")
endfunction()

# orvella_node_test(<name> DIR <folder> [FILES ...] [TIMEOUT s] [WRAPPER cmd...])
# Runs `node --test` on files of a JavaScript package.
function(orvella_node_test name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "FILES;WRAPPER;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${ORVELLA_TEST_TIME_FACTOR}")
  add_test(NAME ${name} COMMAND ${ARG_WRAPPER} node --test --test-reporter=spec ${ARG_FILES}
    WORKING_DIRECTORY ${ARG_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ORVELLA_BUILD_DIR=${CMAKE_BINARY_DIR};ORVELLA_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVELLA_TEST_TIME_FACTOR=${ORVELLA_TEST_TIME_FACTOR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
