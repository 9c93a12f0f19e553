# Judging sent mail for the Waiting-on list without a model.
wh_test(NAME intel_hygiene_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hygiene_test.cpp
        LIBS wh_intel LABELS unit)
