# An outside assistant through the official MCP client, `wrenhollow --mcp` and a test copy in
# the real window whose account lives on the Dovecot peer: search, read, and a reply in Drafts.
if(WH_TEST_BUILD AND TARGET wh_ui_resources)
  add_test(NAME desktop.assistants
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/assistants_desktop_test.py
            --program $<TARGET_FILE:wrenhollow> --peers ${WH_PEERS_RUN_DIR}
            --out ${CMAKE_BINARY_DIR}/Testing/desktop-assistants)
  set_tests_properties(desktop.assistants PROPERTIES LABELS desktop TIMEOUT 300
    FIXTURES_REQUIRED "ca;dovecot")
endif()
