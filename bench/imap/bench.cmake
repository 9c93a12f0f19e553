add_executable(imap_bench ${CMAKE_CURRENT_LIST_DIR}/imap_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/imap/fake_server.cpp)
target_link_libraries(imap_bench PRIVATE wh_imap)
target_include_directories(imap_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/imap)
add_executable(imap_fetch_bench ${CMAKE_CURRENT_LIST_DIR}/fetch_bench.cpp)
target_link_libraries(imap_fetch_bench PRIVATE wh_imap)
target_include_directories(imap_fetch_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
target_compile_definitions(imap_fetch_bench PRIVATE
  WH_BENCH_PEERS_SCRIPTS="${CMAKE_SOURCE_DIR}/tests/peers"
  WH_BENCH_IMAPLIB="${CMAKE_CURRENT_LIST_DIR}/imaplib_baseline.py")
add_executable(imap_whole_message_bench ${CMAKE_CURRENT_LIST_DIR}/whole_message_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/imap/fake_server.cpp)
target_link_libraries(imap_whole_message_bench PRIVATE wh_imap)
target_include_directories(imap_whole_message_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests/imap)
