# Socket.IO signalling, its supervisor, and the event loop over peer sessions.

find_package(spdlog REQUIRED)

orvella_library(orvella_host_signaling
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/event_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signaling_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signaling_runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signaling_supervisor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socketio_client.cpp
  DEPS orvella_host_formats orvella_async orvella_net orvella_json orvella_common spdlog::spdlog)

# The real host_signaling::run of host mode (over the start-up configuration). OrvellaHost links
# this in place of the start-up side's stand-in.
orvella_library(orvella_host_signaling_entry
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signaling_entry.cpp
  DEPS orvella_host_signaling orvella_host_startup)

orvella_library(orvella_host_signaling_test_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/signaling/support.cpp
  DEPS orvella_host_signaling GTest::gtest)
target_compile_definitions(orvella_host_signaling_test_support PUBLIC
  ORVELLA_SERVICE_DIR="${PROJECT_SOURCE_DIR}/tests/service")

orvella_test(host_signaling_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/signaling/socketio_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/signaling/event_loop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/signaling/connection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/signaling/supervisor_test.cpp
  DEPS orvella_host_signaling_test_support TIMEOUT 60)

# One case at the real 45 s silence limit, in a binary of its own.
orvella_test(host_signaling_silence_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/signaling/silence_test.cpp
  DEPS orvella_host_signaling_test_support TIMEOUT 90)

# GCC 12 reports Asio's recycled coroutine frames as mismatched new/delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(t orvella_host_signaling orvella_host_signaling_entry orvella_host_signaling_test_support host_signaling_tests
            host_signaling_silence_tests)
    target_compile_options(${t} PRIVATE -Wno-mismatched-new-delete)
  endforeach()
endif()

orvella_test(host_signaling_entry_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/signaling/entry_test.cpp
  DEPS orvella_host_signaling_entry orvella_host_signaling_test_support TIMEOUT 30)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(host_signaling_entry_tests PRIVATE -Wno-mismatched-new-delete)
endif()
