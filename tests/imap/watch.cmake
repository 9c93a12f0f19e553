wh_test(NAME imap_watch_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_fake_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
  LIBS wh_imap LABELS unit)

wh_test(NAME imap_dovecot_watch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dovecot_watch_test.cpp
  LIBS wh_imap LABELS peers FIXTURES dovecot)

# A Dovecot that hides MOVE, so that moving takes the copy, mark and expunge path.
wh_peer_dovecot(NAME dovecot_nomove
  CAPABILITY "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT THREAD=REFERENCES NAMESPACE UNSELECT SPECIAL-USE UIDPLUS")

wh_test(NAME imap_dovecot_copy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dovecot_copy_test.cpp
  LIBS wh_imap LABELS peers FIXTURES dovecot_nomove)
