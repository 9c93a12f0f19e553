add_executable(notify_bench ${CMAKE_CURRENT_LIST_DIR}/notify_bench.cpp)
target_link_libraries(notify_bench PRIVATE wh_app)
target_include_directories(notify_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
