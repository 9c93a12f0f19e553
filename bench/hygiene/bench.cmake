add_executable(reply_rules_bench ${CMAKE_CURRENT_LIST_DIR}/reply_rules_bench.cpp)
target_link_libraries(reply_rules_bench PRIVATE wh_intel)
target_include_directories(reply_rules_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)

add_executable(sent_replies_bench ${CMAKE_CURRENT_LIST_DIR}/sent_replies_bench.cpp)
target_link_libraries(sent_replies_bench PRIVATE wh_store)
target_include_directories(sent_replies_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
