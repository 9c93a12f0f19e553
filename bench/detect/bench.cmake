add_executable(detect_bench ${CMAKE_CURRENT_LIST_DIR}/detect_bench.cpp)
target_link_libraries(detect_bench PRIVATE wh_intel)
target_include_directories(detect_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
