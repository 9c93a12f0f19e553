# The commands that show mail, on a real application state over a temporary data folder.
wh_test(NAME api_reading_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reading_test.cpp
        LIBS wh_api LABELS store)
# Attachments, links, printing and the server search's early answers.
wh_test(NAME api_reading_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reading_files_test.cpp
        LIBS wh_api LABELS store)
# Older mail, folder checks, server search and server-held attachments (saved or forwarded)
# against Dovecot.
wh_test(NAME api_reading_dovecot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reading_dovecot_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot)
# Conversation rows and sign-in codes.
wh_test(NAME api_reading_rows_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reading_rows_test.cpp
        LIBS wh_api LABELS unit)
