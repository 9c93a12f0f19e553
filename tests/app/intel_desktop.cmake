# AI drafting in the real window: a draft asked for in the composer streams in from a
# loopback stand-in for a local model server. The account lives on the Dovecot and SMTP
# peers. The test skips itself (status 77) while the program lacks the drafting commands.
if(WH_TEST_BUILD AND TARGET wh_ui_resources AND EXISTS ${CMAKE_SOURCE_DIR}/src/api/compose)
  add_test(NAME desktop.ai_draft
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_ai_draft_test.py
            --program $<TARGET_FILE:wrenhollow> --peers ${WH_PEERS_RUN_DIR}
            --out ${CMAKE_BINARY_DIR}/Testing/desktop-ai-draft)
  set_tests_properties(desktop.ai_draft PROPERTIES LABELS desktop TIMEOUT 300 SKIP_RETURN_CODE 77
    FIXTURES_REQUIRED "ca;dovecot;smtp;keyring")
endif()
