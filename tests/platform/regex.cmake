wh_test(NAME platform_regex_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/regex_test.cpp
        LIBS wh_platform LABELS unit)
