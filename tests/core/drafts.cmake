wh_test(NAME core_drafts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/drafts_test.cpp LIBS wh_core LABELS unit)
