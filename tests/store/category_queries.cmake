wh_test(NAME store_category_queries_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/category_queries_test.cpp
        LIBS wh_store LABELS store)
