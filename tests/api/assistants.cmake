# Assistants in the running copy: tool checks and answers, vetting over a real store, the pane's
# commands.
wh_test(NAME api_assistants_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistants_test.cpp
        LIBS wh_api LABELS store)
# The assistants socket with real peers: this program, a copy of it, python3 and another user.
wh_test(NAME api_assistants_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistants_server_test.cpp
        LIBS wh_api LABELS peers)
# Reading and drafting for an assistant against Dovecot.
wh_test(NAME api_assistants_dovecot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistants_dovecot_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot)
