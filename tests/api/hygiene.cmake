# Categories, rules, muting, blocking, senders, unsubscribe and the reply classifier.
wh_test(NAME api_hygiene_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hygiene_test.cpp
        LIBS wh_api LABELS store)
