wh_test(NAME core_guarded_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/guarded_http_test.cpp
        LIBS wh_core LABELS unit)
