wh_test(NAME store_statistics_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/statistics_test.cpp LIBS wh_store LABELS store)
