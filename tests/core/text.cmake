wh_test(NAME core_text_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/markdown_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/mailto_test.cpp
        LIBS wh_core LABELS unit)
