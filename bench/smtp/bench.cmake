add_executable(smtp_compose_bench ${CMAKE_CURRENT_LIST_DIR}/compose_bench.cpp)
target_link_libraries(smtp_compose_bench PRIVATE wh_smtp)
target_include_directories(smtp_compose_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)

add_executable(smtp_reply_bench ${CMAKE_CURRENT_LIST_DIR}/reply_bench.cpp)
target_link_libraries(smtp_reply_bench PRIVATE wh_smtp)
target_include_directories(smtp_reply_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
