wh_test(NAME store_database_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/database_test.cpp LIBS wh_store LABELS store)
