wh_test(NAME sync_errors_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_errors_test.cpp
        LIBS wh_sync LABELS unit)

wh_test(NAME sync_fake_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_fake_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../imap/fake_server.cpp LIBS wh_sync LABELS store)
