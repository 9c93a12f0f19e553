wh_test(NAME smtp_protocol_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp
  LIBS wh_smtp LABELS unit)

wh_test(NAME smtp_message_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
  LIBS wh_smtp LABELS unit)

wh_test(NAME smtp_session_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_fake_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../imap/fake_server.cpp
  LIBS wh_smtp LABELS unit)

wh_test(NAME smtp_fuzz_replay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../fuzz/smtp_reply_fuzz.cpp
  LIBS wh_smtp LABELS unit)
