# Moving, marking and Waiting-on commands over a real database.
wh_test(NAME api_triage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/triage_test.cpp
        LIBS wh_api LABELS store)
wh_test(NAME api_triage_dovecot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/triage_dovecot_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot)
