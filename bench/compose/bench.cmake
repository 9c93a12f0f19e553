add_executable(checks_bench ${CMAKE_CURRENT_LIST_DIR}/checks_bench.cpp)
target_link_libraries(checks_bench PRIVATE wh_intel)
target_include_directories(checks_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
