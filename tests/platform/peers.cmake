wh_test(NAME peers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peers_test.cpp
        LIBS wh_platform PkgConfig::SECRET LABELS peers FIXTURES dovecot smtp keyring)
