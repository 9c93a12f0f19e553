wh_test(NAME sync_outbox_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbox_store_test.cpp
        LIBS wh_sync LABELS store)
wh_test(NAME sync_reminders_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reminders_test.cpp
        LIBS wh_sync LABELS store)
wh_test(NAME sync_outbox_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbox_loop_test.cpp
        LIBS wh_sync LABELS unit)
wh_test(NAME sync_outbox_peers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/outbox_peers_test.cpp
        LIBS wh_sync LABELS peers FIXTURES dovecot smtp)
