# Host message formats, invite links, quality profiles and window resume tokens.

orvella_library(orvella_host_formats
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/formats/host_files_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats/host_files_write.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats/image_transfer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats/message_channel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats/service_api.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats/signaling.cpp
    ${CMAKE_CURRENT_LIST_DIR}/links.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_profile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_target.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_token.cpp
  DEPS orvella_json orvella_common)

orvella_test(host_formats_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/host_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/image_transfer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/links_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/message_channel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/service_api_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/signaling_read_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/signaling_write_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/stream_profile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/window_target_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/window_token_test.cpp
  DEPS orvella_host_formats)
target_compile_definitions(host_formats_tests PRIVATE
  ORVELLA_VECTOR_DIR="${CMAKE_CURRENT_LIST_DIR}/../tests/vectors")
