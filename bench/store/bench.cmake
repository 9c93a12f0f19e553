add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE wh_store)
target_include_directories(store_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
target_compile_definitions(store_bench PRIVATE
  WH_BENCH_BASELINE="${CMAKE_CURRENT_LIST_DIR}/python_baseline.py")

add_executable(bodies_bench ${CMAKE_CURRENT_LIST_DIR}/bodies_bench.cpp)
target_link_libraries(bodies_bench PRIVATE wh_store)
target_include_directories(bodies_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)

add_executable(quote_bench ${CMAKE_CURRENT_LIST_DIR}/quote_bench.cpp)
target_link_libraries(quote_bench PRIVATE wh_store)
target_include_directories(quote_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)

add_executable(carried_bench ${CMAKE_CURRENT_LIST_DIR}/carried_bench.cpp)
target_link_libraries(carried_bench PRIVATE wh_store)
target_include_directories(carried_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
