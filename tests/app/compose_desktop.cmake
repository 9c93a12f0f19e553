# The composer in the real window: a message written there, with a file attached, reaches
# the SMTP peer whole. The account lives on the Dovecot and SMTP peers, its password in the
# keyring peer. It needs the composing commands, so it is declared once they are built.
if(WH_TEST_BUILD AND TARGET wh_ui_resources AND EXISTS ${CMAKE_SOURCE_DIR}/src/api/compose)
  add_test(NAME desktop.compose
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_compose_test.py
            --program $<TARGET_FILE:wrenhollow> --peers ${WH_PEERS_RUN_DIR}
            --out ${CMAKE_BINARY_DIR}/Testing/desktop-compose)
  set_tests_properties(desktop.compose PROPERTIES LABELS desktop TIMEOUT 300
    FIXTURES_REQUIRED "ca;dovecot;smtp;keyring")
endif()
