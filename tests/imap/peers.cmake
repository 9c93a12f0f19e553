wh_test(NAME imap_dovecot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dovecot_test.cpp
  LIBS wh_imap LABELS peers FIXTURES dovecot)

wh_test(NAME imap_dovecot_messages_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dovecot_messages_test.cpp
  LIBS wh_imap LABELS peers FIXTURES dovecot)
