# Remote pictures through the guarded picture client, against a loopback HTTPS server that
# holds a certificate of the test authority.
wh_test(NAME api_guarded_pictures_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/guarded_pictures_test.cpp
        LIBS wh_api LABELS unit FIXTURES ca)
