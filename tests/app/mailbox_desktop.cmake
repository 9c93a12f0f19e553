# The mail window in the real program against a Dovecot of its own: the INBOX's
# conversations show in the thread list and one opens in the reader.
if(WH_TEST_BUILD AND TARGET wh_ui_resources)
  wh_peer_dovecot(NAME mailbox_dovecot)
  add_test(NAME desktop.mailbox
    COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/mailbox_desktop_test.py
            --program $<TARGET_FILE:wrenhollow> --peers ${CMAKE_BINARY_DIR}/peers
            --dovecot mailbox_dovecot --out ${CMAKE_BINARY_DIR}/Testing/desktop-mailbox)
  set_tests_properties(desktop.mailbox PROPERTIES LABELS desktop TIMEOUT 300
    FIXTURES_REQUIRED "ca;smtp;mailbox_dovecot")
endif()
