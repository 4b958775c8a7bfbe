# Host message formats, invite links, quality profiles and window resume tokens.

orvella_library(orvella_host_formats
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/formats/detail/encoding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats/message_channel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats/signaling.cpp
    ${CMAKE_CURRENT_LIST_DIR}/links.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_profile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_target.cpp
  DEPS orvella_common)

orvella_test(host_formats_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/links_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/stream_profile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/signaling_write_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats/window_target_test.cpp
  DEPS orvella_host_formats)
