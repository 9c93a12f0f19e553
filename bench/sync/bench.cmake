add_executable(sync_bench ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp)
target_link_libraries(sync_bench PRIVATE wh_sync)
target_include_directories(sync_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
target_compile_definitions(sync_bench PRIVATE
  WH_BENCH_PEERS_SCRIPTS="${CMAKE_SOURCE_DIR}/tests/peers"
  WH_BENCH_IMAPLIB="${CMAKE_SOURCE_DIR}/bench/imap/imaplib_baseline.py")
