# Composing, checking and sending commands over a real database, through the command table.
wh_test(NAME api_compose_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compose_test.cpp
        LIBS wh_api LABELS store)
# Sending through the real outbox loop to aiosmtpd, and relay passwords in the real keyring.
wh_test(NAME api_compose_peers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compose_peers_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot smtp keyring)
