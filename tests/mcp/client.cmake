# The real program under an MCP client: the official SDK for a whole session, and a raw line
# driver for what a client library never sends. Their npm packages come from
# scripts/install-deps (npm ci in tests/mcp).
foreach(suite sdk raw)
  add_test(NAME mcp.${suite} COMMAND node --test ${CMAKE_CURRENT_LIST_DIR}/${suite}.test.mjs
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(mcp.${suite} PROPERTIES LABELS peers TIMEOUT 180
                       ENVIRONMENT "WH_BINARY=$<TARGET_FILE:wrenhollow>")
endforeach()
