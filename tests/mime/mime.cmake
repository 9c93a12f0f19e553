wh_test(NAME mime_analysis_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp ${CMAKE_CURRENT_LIST_DIR}/summary_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/parts_test.cpp ${CMAKE_CURRENT_LIST_DIR}/safety_test.cpp
        LIBS wh_mime LABELS unit)
