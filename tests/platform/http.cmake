wh_test(NAME http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
        LIBS wh_platform LABELS unit FIXTURES ca)
