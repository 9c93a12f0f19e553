add_executable(headers_bench ${CMAKE_CURRENT_LIST_DIR}/headers_bench.cpp)
target_link_libraries(headers_bench PRIVATE wh_mime)
target_include_directories(headers_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
