# The checks run before a message leaves, the author's own text and registrable domains.
wh_test(NAME intel_compose_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/compose_checks_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/compose_text_test.cpp
        LIBS wh_intel LABELS unit)
