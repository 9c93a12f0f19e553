wh_test(NAME platform_channel_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
        LIBS wh_platform
        LABELS unit)
