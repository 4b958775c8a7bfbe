# Shared build helpers for every component.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

add_library(orvella_warnings INTERFACE)
target_compile_options(orvella_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)

add_library(orvella_flags INTERFACE)
target_include_directories(orvella_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(orvella_flags INTERFACE orvella_warnings Threads::Threads)
if(ORVELLA_SANITIZE)
  target_compile_options(orvella_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orvella_flags INTERFACE -fsanitize=address,undefined)
endif()

# orvella_library(<name> SOURCES ... [DEPS ...] [PCH ...])
# A static library whose headers are included from the repository root ("common/json/json.hpp").
function(orvella_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC orvella_flags ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# orvella_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [PCH ...] [TIMEOUT s] [WRAPPER cmd...])
# A GoogleTest executable whose cases are listed to CTest one by one.
# WRAPPER runs each case under a command from the test rig (tests/rig/with-xvfb, ...).
function(orvella_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;PCH;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orvella_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_WRAPPER)
    # Used by gtest_discover_tests both to list the cases and to run each one.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_WRAPPER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}." PROPERTIES ${props})
endfunction()

# orvella_node_test(<name> DIR <folder> [FILES ...] [TIMEOUT s] [WRAPPER cmd...])
# Runs `node --test` on files of a JavaScript package.
function(orvella_node_test name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "FILES;WRAPPER;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_WRAPPER} node --test --test-reporter=spec ${ARG_FILES}
    WORKING_DIRECTORY ${ARG_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ORVELLA_BUILD_DIR=${CMAKE_BINARY_DIR};ORVELLA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
