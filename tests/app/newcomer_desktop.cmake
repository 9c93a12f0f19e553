# A newcomer's first run in the real window: add an account, read, reply, restart; and a
# first sync that loses its connection. Its own Dovecot holds a few hundred messages.
if(WH_TEST_BUILD AND TARGET wh_ui_resources AND EXISTS ${CMAKE_SOURCE_DIR}/src/api/compose)
  wh_peer_dovecot(NAME newcomer_dovecot)
  add_test(NAME desktop.newcomer
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/newcomer_desktop_test.py
            --program $<TARGET_FILE:wrenhollow> --peers ${WH_PEERS_RUN_DIR}
            --dovecot newcomer_dovecot --out ${CMAKE_BINARY_DIR}/Testing/e2e)
  set_tests_properties(desktop.newcomer PROPERTIES LABELS desktop TIMEOUT 600
    FIXTURES_REQUIRED "ca;smtp;keyring;newcomer_dovecot")
endif()
