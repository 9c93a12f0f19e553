wh_test(NAME api_accounts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/accounts_test.cpp
        LIBS wh_api LABELS store)
# A Dovecot of its own, so that these suites own its users' INBOX.
wh_peer_dovecot(NAME accounts_dovecot)
wh_test(NAME api_accounts_peers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/accounts_peers_test.cpp
        LIBS wh_api LABELS peers FIXTURES accounts_dovecot smtp keyring)
