# The checks run before a message leaves, the author's own text and registrable domains.
wh_test(NAME intel_compose_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/compose_checks_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/compose_text_test.cpp
        LIBS wh_intel LABELS unit)
# Screening of a message before an outside assistant may see it.
wh_test(NAME intel_assistant_screening_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistant_screening_test.cpp LIBS wh_intel LABELS unit)
