add_executable(ai_answers_bench ${CMAKE_CURRENT_LIST_DIR}/ai_answers_bench.cpp)
target_link_libraries(ai_answers_bench PRIVATE wh_intel)
target_include_directories(ai_answers_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
