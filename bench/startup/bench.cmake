# Start-up: time to the interface's first paint and resident memory, driven by
# startup_bench.py through WebKitWebDriver; startup_profile writes the large profile.
add_executable(startup_profile ${CMAKE_CURRENT_LIST_DIR}/startup_profile.cpp)
target_link_libraries(startup_profile PRIVATE wh_store)
target_include_directories(startup_profile PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
