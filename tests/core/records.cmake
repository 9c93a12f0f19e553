wh_test(NAME core_records_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp LIBS wh_core LABELS unit)
wh_test(NAME core_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rules_test.cpp LIBS wh_core LABELS unit)
wh_test(NAME core_test_only_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_only_test.cpp LIBS wh_core LABELS unit)
