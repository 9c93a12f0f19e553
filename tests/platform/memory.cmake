wh_test(NAME platform_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp
        LIBS wh_platform LABELS unit)
