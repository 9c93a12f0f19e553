# Assistants in the running copy: tool checks and answers, vetting over a real store, the pane's
# commands.
wh_test(NAME api_assistants_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistants_test.cpp
        LIBS wh_api LABELS store)
# What vetting a long conversation may hold in memory. The counting `new` and `delete` stand in
# for the program's own, which come with the platform library: the first definition is kept.
wh_test(NAME api_assistants_memory_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistants_memory_test.cpp
                ${CMAKE_SOURCE_DIR}/tests/support/allocations/counted_allocations.cpp
        LIBS wh_api LABELS store)
target_link_options(api_assistants_memory_test PRIVATE -Wl,--allow-multiple-definition)
# The assistants socket with real peers: this program, a copy of it, python3 and another user.
wh_test(NAME api_assistants_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistants_server_test.cpp
        LIBS wh_api LABELS peers)
# Reading and drafting for an assistant against Dovecot.
wh_test(NAME api_assistants_dovecot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistants_dovecot_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot)
