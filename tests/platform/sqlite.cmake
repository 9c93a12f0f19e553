wh_test(NAME platform_sqlite_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlite_test.cpp
        LIBS wh_platform LABELS unit)
