# Microsoft sign-in: refusal codes, tokens and the loopback responder.
wh_test(NAME api_microsoft_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/microsoft_test.cpp
        LIBS wh_api LABELS unit)
