wh_test(NAME core_search_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/search_test.cpp LIBS wh_core LABELS unit)
