wh_test(NAME sync_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
        LIBS wh_sync LABELS unit)

wh_test(NAME sync_engine_dovecot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_dovecot_test.cpp
        LIBS wh_sync LABELS peers FIXTURES dovecot)
