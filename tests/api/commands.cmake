# The command layer: argument decoding, result writing and the dispatcher.
wh_test(NAME api_decoder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_test.cpp
        LIBS wh_api LABELS unit)
wh_test(NAME api_dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
        LIBS wh_api LABELS unit)

# The interface's imitation of the backend answers with the shapes of the real results.
add_executable(wh_view_shapes ${CMAKE_CURRENT_LIST_DIR}/view_shapes.cpp)
target_link_libraries(wh_view_shapes PRIVATE wh_api)
if(TARGET wh_ui_resources)
  add_test(NAME api.mock_shapes
    COMMAND sh -c "\"$1\" > \"$2\" && \"$3\" exec --offline -- vitest run tests/unit/mock_shapes.test.ts"
            mock_shapes $<TARGET_FILE:wh_view_shapes> ${CMAKE_CURRENT_BINARY_DIR}/view_shapes.json ${WH_NPM}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
  set_tests_properties(api.mock_shapes PROPERTIES LABELS unit TIMEOUT 300
    ENVIRONMENT "WH_VIEW_SHAPES=${CMAKE_CURRENT_BINARY_DIR}/view_shapes.json;NO_COLOR=1;CI=1")
endif()
wh_test(NAME api_views_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/views_test.cpp
        LIBS wh_api LABELS unit)
wh_test(NAME api_desktop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_test.cpp
        LIBS wh_api LABELS unit)
wh_test(NAME api_update_feed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_feed_test.cpp
        LIBS wh_api LABELS peers FIXTURES ca TIMEOUT 120)
target_compile_definitions(api_update_feed_test PRIVATE
  WH_UPDATE_SERVER="${CMAKE_CURRENT_LIST_DIR}/update_feed_server.py")
# The intelligence and cloud commands with a scripted model server and the test keyring; the
# cloud keys there have fixed names, shared with the AI command tests.
wh_test(NAME api_intelligence_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/intelligence_test.cpp
                ${CMAKE_SOURCE_DIR}/tests/intel/ai_fake_server.cpp
        LIBS wh_api LABELS peers FIXTURES keyring ca LOCKS cloud-keys)
target_compile_definitions(api_intelligence_test PRIVATE
  WH_AI_FAKE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/ai_fake.py")
# Today with the morning brief, the brief's settings, the cloud receipt and the insights
# commands on a real application state.
wh_test(NAME api_ai_today_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_today_test.cpp
        LIBS wh_api LABELS store)
# The AI commands the user starts, against a scripted model server over a real mail database.
wh_test(NAME api_ai_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_commands_test.cpp
                ${CMAKE_SOURCE_DIR}/tests/intel/ai_fake_server.cpp
        LIBS wh_api LABELS peers FIXTURES keyring ca LOCKS cloud-keys)
target_compile_definitions(api_ai_test PRIVATE
  WH_AI_FAKE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/ai_fake.py")
