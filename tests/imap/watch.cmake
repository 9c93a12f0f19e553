wh_test(NAME imap_watch_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_fake_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
  LIBS wh_imap LABELS unit)
