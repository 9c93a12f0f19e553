add_executable(queries_bench ${CMAKE_CURRENT_LIST_DIR}/queries_bench.cpp)
target_link_libraries(queries_bench PRIVATE wh_store)
target_include_directories(queries_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)

# Opening a long conversation and rendering a large message through the command layer.
add_executable(reading_bench ${CMAKE_CURRENT_LIST_DIR}/reading_bench.cpp)
target_link_libraries(reading_bench PRIVATE wh_api)
target_include_directories(reading_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)

# The Today overview over a window crowded with travel items.
add_executable(today_bench ${CMAKE_CURRENT_LIST_DIR}/today_bench.cpp)
target_link_libraries(today_bench PRIVATE wh_api)
target_include_directories(today_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)

# Gathering the inbox mail a category's many sender rules catch.
add_executable(category_rules_bench ${CMAKE_CURRENT_LIST_DIR}/category_rules_bench.cpp)
target_link_libraries(category_rules_bench PRIVATE wh_store)
target_include_directories(category_rules_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)

# The list row of a conversation addressed to tens of thousands of people.
add_executable(rows_bench ${CMAKE_CURRENT_LIST_DIR}/rows_bench.cpp)
target_link_libraries(rows_bench PRIVATE wh_api)
target_include_directories(rows_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)

# The commands the interface calls, over a big mailbox beside one a tenth of its size.
add_executable(commands_bench ${CMAKE_CURRENT_LIST_DIR}/commands_bench.cpp)
target_link_libraries(commands_bench PRIVATE wh_api)
target_include_directories(commands_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
