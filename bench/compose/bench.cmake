add_executable(checks_bench ${CMAKE_CURRENT_LIST_DIR}/checks_bench.cpp)
target_link_libraries(checks_bench PRIVATE wh_intel)
target_include_directories(checks_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)

# The peak memory of adding a file near the size limit to a draft.
add_executable(attach_bench ${CMAKE_CURRENT_LIST_DIR}/attach_bench.cpp)
target_link_libraries(attach_bench PRIVATE wh_api)
target_include_directories(attach_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
