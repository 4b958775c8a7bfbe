# The desktop's link to the service: address and data directory, device
# identity, API requests, the agent, the device-command connection and its
# command dispatch.

find_package(fmt REQUIRED)

orvella_library(orvella_bridge_link
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ov_api/address.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ov_api/exchange.cpp
    ${CMAKE_CURRENT_LIST_DIR}/identity/device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent/grant.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent/run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gateway/bookkeeping.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gateway/dispatch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gateway/connection.cpp
  DEPS orvella_bridge_records orvella_desktop_records orvella_net orvella_async orvella_json orvella_common fmt::fmt)

orvella_test(bridge_link_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/service_link/address_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/service_link/identity_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/service_link/dispatch_test.cpp
  DEPS orvella_bridge_link
  TIMEOUT 120)
orvella_test(bridge_link_service_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/service_link/standin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/service_link/api_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/service_link/agent_test.cpp
  DEPS orvella_bridge_link
  TIMEOUT 120)
target_compile_definitions(bridge_link_service_tests PRIVATE
  ORVELLA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
