wh_test(NAME store_category_queries_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/category_queries_test.cpp
        LIBS wh_store LABELS store)
wh_test(NAME store_detection_queries_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detection_queries_test.cpp
        LIBS wh_store LABELS store)
wh_test(NAME store_sender_check_history_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_check_history_test.cpp LIBS wh_store LABELS store)
