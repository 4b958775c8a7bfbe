# Host start-up: command line, configuration, identity and credentials, the
# one-shot modes, the banner, and the OrvellaHost executable.

pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 REQUIRED)

orvella_library(orvella_host_startup
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/startup/cli.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup/identity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup/host_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup/log.cpp
  DEPS orvella_host_formats orvella_platform orvella_net orvella_common spdlog::spdlog PkgConfig::QRENCODE Boost::headers)

# Host mode continues into signalling (orvella_host_signaling_entry); the unit
# tests below link the weak stand-in of signaling_stub.cpp instead.
add_executable(OrvellaHost ${CMAKE_CURRENT_LIST_DIR}/startup/main.cpp)
target_link_libraries(OrvellaHost PRIVATE orvella_host_startup orvella_host_signaling_entry)
set_target_properties(OrvellaHost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(t orvella_host_startup OrvellaHost)
    target_compile_options(${t} PRIVATE -Wno-mismatched-new-delete)
  endforeach()
endif()

orvella_test(host_startup_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/startup/startup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signaling_stub.cpp
  DEPS orvella_host_startup TIMEOUT 30)

# Process-level tests of the real binary against the service stand-in.
orvella_node_test(host_startup_process DIR ${CMAKE_CURRENT_LIST_DIR}/tests/startup
  FILES host_mode.test.mjs one_shot.test.mjs TIMEOUT 120)
orvella_node_test(host_startup_list_apps DIR ${CMAKE_CURRENT_LIST_DIR}/tests/startup
  FILES list_apps.test.mjs TIMEOUT 60 WRAPPER ${PROJECT_SOURCE_DIR}/tests/rig/with-xvfb)
