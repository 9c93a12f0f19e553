wh_test(NAME platform_json_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
        LIBS wh_platform LABELS unit)
