# The remote-picture choices and the privacy tally, on a real application state with its
# database in a temporary folder.
wh_test(NAME api_privacy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/privacy_test.cpp
        LIBS wh_api LABELS store)
