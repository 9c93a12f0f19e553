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
endif()
