# The real program in its window adds a password account through the add-account dialog,
# against a Dovecot of its own and the test SMTP server.
if(WH_TEST_BUILD AND TARGET wh_ui_resources)
  wh_peer_dovecot(NAME add_account_dovecot)
  add_test(NAME desktop.add_account
    COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/add_account_desktop_test.py
            --program $<TARGET_FILE:wrenhollow> --peers ${CMAKE_BINARY_DIR}/peers
            --dovecot add_account_dovecot --out ${CMAKE_BINARY_DIR}/Testing/desktop-add-account)
  set_tests_properties(desktop.add_account PROPERTIES LABELS desktop TIMEOUT 300
    FIXTURES_REQUIRED "ca;smtp;add_account_dovecot")
endif()
