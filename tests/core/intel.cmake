wh_test(NAME core_invite_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/invite_test.cpp LIBS wh_core
        LABELS unit)
wh_test(NAME core_detected_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detected_test.cpp LIBS wh_core
        LABELS unit)
wh_test(NAME core_categories_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/categories_test.cpp
        LIBS wh_core LABELS unit)
