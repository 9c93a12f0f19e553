wh_test(NAME platform_time_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/time_test.cpp
        LIBS wh_platform LABELS unit)
