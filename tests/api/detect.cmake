# The detection pass and task, Today, calendar files and the detection commands over a real
# database.
wh_test(NAME api_detect_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detect_test.cpp
        LIBS wh_api LABELS store)
# An answered invitation's reply leaves through the outbox to aiosmtpd.
wh_test(NAME api_detect_peers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detect_peers_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot smtp)
