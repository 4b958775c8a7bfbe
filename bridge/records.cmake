# Service records: what the desktop exchanges with the service, keeps in its
# identity file, reads from the host program, the helper scripts and DevTools.

find_package(fmt REQUIRED)

orvella_library(orvella_bridge_records
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/records/members.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gateway/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ov_api/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/identity/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tandry/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_apps/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/application_icons/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/applications/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inspector/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cdp/records.cpp
  DEPS orvella_json orvella_common fmt::fmt)

orvella_test(bridge_records_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/records/gateway_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/records/host_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/records/scripts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/records/devtools_test.cpp
  DEPS orvella_bridge_records)
target_compile_definitions(bridge_records_tests PRIVATE
  ORVELLA_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/vectors")
