wh_test(NAME store_thread_lists_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_lists_test.cpp LIBS wh_store LABELS store)
wh_test(NAME store_unread_counts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unread_counts_test.cpp LIBS wh_store LABELS store)
