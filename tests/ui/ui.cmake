# The web interface's suites, registered only when the interface is built.
if(NOT TARGET wh_ui_resources)
  return()
endif()

set(ui_dir ${CMAKE_SOURCE_DIR}/ui)
set(ui_env "NO_COLOR=1" "FORCE_COLOR=0" "CI=1")

# Logic and components under a DOM environment.
add_test(NAME ui.vitest COMMAND ${WH_NPM} exec --offline -- vitest run WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui.vitest PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT "${ui_env}")

# The built page in Chromium, driven against its development imitation of the backend.
# Screenshots go next to the test logs.
add_test(NAME ui.browser
  COMMAND ${WH_NODE} ${ui_dir}/tests/browser/run.mjs --dist ${WH_UI_DIST} --out ${CMAKE_BINARY_DIR}/Testing/ui
  WORKING_DIRECTORY ${ui_dir})
set_tests_properties(ui.browser PROPERTIES LABELS desktop TIMEOUT 300 ENVIRONMENT "${ui_env}")
