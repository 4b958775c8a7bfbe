# Workspace message formats: the records and messages the desktop exchanges
# with the web workspace and with captured pages.

find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)

orvella_library(orvella_bridge_formats
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dom/focus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dom/input.cpp
    ${CMAKE_CURRENT_LIST_DIR}/application_capture/operation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/files/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/directories/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_dialogs/requests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/menus/menu.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialogs/reply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/styles/styles.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media/surfaces.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media/video.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_resize/request.cpp
  DEPS orvella_json orvella_common OpenSSL::Crypto PkgConfig::LIBPNG)

orvella_test(bridge_formats_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/media_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/vectors_test.cpp
  DEPS orvella_bridge_formats orvella_json_vectors)
