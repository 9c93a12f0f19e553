wh_test(NAME sync_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_store_test.cpp
        LIBS wh_sync LABELS store)
