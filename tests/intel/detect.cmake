wh_test(NAME intel_detect_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/dates_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rules_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/detector_test.cpp
        LIBS wh_intel LABELS unit)
