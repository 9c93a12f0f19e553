# The desktop layer: path and type rules as unit tests, and the bridge end to end through
# WebKitWebDriver against a small harness program under Xvfb.
wh_test(NAME app_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_files_test.cpp
        LIBS wh_app LABELS unit)

if(WH_TEST_BUILD)
  set(desktop_fixture ${CMAKE_SOURCE_DIR}/tests/fixtures/desktop)
  set(desktop_resources ${CMAKE_CURRENT_BINARY_DIR}/desktop_fixture_resources.c)
  add_custom_command(
    OUTPUT ${desktop_resources}
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${desktop_fixture} --generate-source
            --target=${desktop_resources} ${desktop_fixture}/desktop.gresource.xml
    DEPENDS ${desktop_fixture}/desktop.gresource.xml ${desktop_fixture}/index.html
            ${desktop_fixture}/app.js
    VERBATIM)
  add_executable(wh_desktop_harness ${CMAKE_CURRENT_LIST_DIR}/desktop_harness.cpp
                 ${desktop_resources})
  target_link_libraries(wh_desktop_harness PRIVATE wh_app)

  add_test(NAME desktop.bridge
    COMMAND dbus-run-session -- python3 ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_bridge_test.py
            --harness $<TARGET_FILE:wh_desktop_harness>
            --out ${CMAKE_BINARY_DIR}/Testing/desktop)
  set_tests_properties(desktop.bridge PROPERTIES LABELS desktop TIMEOUT 180)

  # A later launch against a running copy that no longer answers.
  add_test(NAME desktop.hung_copy
    COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/hung_copy_test.py
            --harness $<TARGET_FILE:wh_desktop_harness>)
  set_tests_properties(desktop.hung_copy PROPERTIES LABELS desktop TIMEOUT 120)
endif()

wh_test(NAME shell_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_rules_test.cpp
        LIBS wh_app LABELS unit)

# The tray question against a watcher stand-in on a private session bus.
add_executable(tray_host_test ${CMAKE_CURRENT_LIST_DIR}/tray_host_test.cpp)
target_link_libraries(tray_host_test PRIVATE wh_app GTest::gtest_main)
target_compile_definitions(tray_host_test PRIVATE
  WH_TRAY_WATCHER="${CMAKE_SOURCE_DIR}/tests/e2e/tray_watcher.py")
add_test(NAME desktop.tray_host COMMAND dbus-run-session -- $<TARGET_FILE:tray_host_test>)
set_tests_properties(desktop.tray_host PROPERTIES LABELS desktop TIMEOUT 60)

# The real program in its window: interface, bridge, navigation, hand-over, close and tray.
if(WH_TEST_BUILD AND TARGET wh_ui_resources)
  add_test(NAME desktop.program
    COMMAND dbus-run-session -- /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/desktop_program_test.py
            --program $<TARGET_FILE:wrenhollow> --dist ${WH_UI_DIST}
            --out ${CMAKE_BINARY_DIR}/Testing/desktop-program)
  set_tests_properties(desktop.program PROPERTIES LABELS desktop TIMEOUT 480)
endif()

# The desktop host: entries and xdg-mime in temporary folders, and a settings-portal stand-in
# on a bus of the test's own.
add_executable(app_desktop_host_test ${CMAKE_CURRENT_LIST_DIR}/desktop_host_test.cpp)
target_link_libraries(app_desktop_host_test PRIVATE wh_app GTest::gtest_main)
target_compile_definitions(app_desktop_host_test PRIVATE
  WH_PORTAL_STANDIN="${CMAKE_CURRENT_LIST_DIR}/portal_standin.py"
  WH_STANDIN_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/services_desktop_standin.py")
add_test(NAME desktop.host COMMAND dbus-run-session -- $<TARGET_FILE:app_desktop_host_test>)
set_tests_properties(desktop.host PROPERTIES LABELS desktop TIMEOUT 60)
