add_executable(reply_rules_bench ${CMAKE_CURRENT_LIST_DIR}/reply_rules_bench.cpp)
target_link_libraries(reply_rules_bench PRIVATE wh_intel)
target_include_directories(reply_rules_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
