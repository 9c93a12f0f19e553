wh_test(NAME store_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp LIBS wh_store LABELS store)
wh_test(NAME store_ingest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ingest_test.cpp LIBS wh_store LABELS store)
wh_test(NAME store_rows_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rows_test.cpp LIBS wh_store LABELS store)
