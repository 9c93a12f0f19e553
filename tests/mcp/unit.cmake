# The --mcp process: JSON-RPC rules and the tool catalogue, and the relay to the running copy
# against a scripted fake copy on a private socket.
wh_test(NAME mcp_rpc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_test.cpp LIBS wh_mcp LABELS unit)
wh_test(NAME mcp_relay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp LIBS wh_mcp
        LABELS unit)
