wh_test(NAME store_secrets_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_memory_test.cpp
        LIBS wh_store LABELS store)
wh_test(NAME store_secrets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_test.cpp
        LIBS wh_store LABELS peers FIXTURES keyring)
# A keyring of its own for the test that locks it.
wh_peer(FIXTURE keyring_locked SCRIPT keyring.sh ARGS keyring_locked)
wh_test(NAME store_secrets_locked_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_locked_test.cpp
        LIBS wh_store LABELS peers FIXTURES keyring_locked)
