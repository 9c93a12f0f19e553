wh_test(NAME reader_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/urls_test.cpp ${CMAKE_CURRENT_LIST_DIR}/css_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/folding_test.cpp ${CMAKE_CURRENT_LIST_DIR}/plain_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/pipeline_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/text_runs_test.cpp
        LIBS wh_reader LABELS unit)

# Hostile mail in the real WebKitGTK view under Xvfb, with a loopback server counting requests.
add_executable(reader_view_harness ${CMAKE_CURRENT_LIST_DIR}/reader_view_harness.cpp)
target_link_libraries(reader_view_harness PRIVATE wh_reader PkgConfig::GTK PkgConfig::WEBKIT)
add_test(NAME desktop.reader_view
  COMMAND dbus-run-session -- python3 ${CMAKE_CURRENT_LIST_DIR}/reader_view_test.py
          --harness $<TARGET_FILE:reader_view_harness>
          --out ${CMAKE_BINARY_DIR}/Testing/reader_view)
set_tests_properties(desktop.reader_view PROPERTIES LABELS desktop TIMEOUT 300)
