wh_test(NAME core_url_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
        LIBS wh_core LABELS unit)
