wh_test(NAME platform_uuid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/uuid_test.cpp
        LIBS wh_platform LABELS unit)
