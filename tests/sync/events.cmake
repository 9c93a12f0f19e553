wh_test(NAME sync_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp
        LIBS wh_sync LABELS unit)
