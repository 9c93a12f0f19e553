wh_test(NAME imap_protocol_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp ${CMAKE_CURRENT_LIST_DIR}/errors_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/folders_test.cpp
  LIBS wh_imap LABELS unit)

wh_test(NAME imap_session_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_fake_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
  LIBS wh_imap LABELS unit)

wh_test(NAME imap_fuzz_replay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../fuzz/imap_response_fuzz.cpp
  LIBS wh_imap LABELS unit)

wh_test(NAME imap_messages_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_test.cpp
  LIBS wh_imap LABELS unit)

wh_test(NAME imap_messages_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_fake_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
  LIBS wh_imap LABELS unit)

wh_test(NAME imap_memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/allocations/counted_allocations.cpp
  LIBS wh_imap LABELS unit)

wh_test(NAME imap_quirks_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quirks_fake_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
  LIBS wh_imap LABELS unit)
