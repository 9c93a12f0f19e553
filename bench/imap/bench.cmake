add_executable(imap_bench ${CMAKE_CURRENT_LIST_DIR}/imap_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/imap/fake_server.cpp)
target_link_libraries(imap_bench PRIVATE wh_imap)
target_include_directories(imap_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/imap)
