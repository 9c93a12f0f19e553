wh_test(NAME api_state_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_settings_test.cpp
        LIBS wh_api LABELS unit)
wh_test(NAME api_state_services_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_services_test.cpp
        LIBS wh_api LABELS unit)
wh_test(NAME api_state_build_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_build_test.cpp
        LIBS wh_api LABELS store)
