# A day's mail in the real window against a Dovecot of its own and the SMTP peer: reply and
# its Sent copy, move and undo, search, and the keys that mark, flag, archive and delete.
if(WH_TEST_BUILD AND TARGET wh_ui_resources)
  wh_peer_dovecot(NAME daily_dovecot)
  add_test(NAME desktop.daily
    COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/daily_desktop_test.py
            --program $<TARGET_FILE:wrenhollow> --peers ${CMAKE_BINARY_DIR}/peers
            --dovecot daily_dovecot --out ${CMAKE_BINARY_DIR}/Testing/desktop-daily)
  set_tests_properties(desktop.daily PROPERTIES LABELS desktop TIMEOUT 400
    FIXTURES_REQUIRED "ca;smtp;daily_dovecot")
endif()
