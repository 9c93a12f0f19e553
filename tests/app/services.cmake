# The shell's start-up services, notifications and tray. The desktop suites start their own
# session bus with the stand-ins of services_desktop_standin.py on it.
set(wh_services_standin ${CMAKE_CURRENT_LIST_DIR}/services_desktop_standin.py)

# A keyring of its own for the start that finds it locked.
wh_peer(FIXTURE keyring_start SCRIPT keyring.sh ARGS keyring_start)
wh_test(NAME app_services_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_test.cpp
        LIBS wh_app LABELS peers FIXTURES keyring_start)

wh_test(NAME app_notify_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_test.cpp
        LIBS wh_app LABELS desktop TIMEOUT 60)
target_compile_definitions(app_notify_test PRIVATE WH_STANDIN_SCRIPT="${wh_services_standin}")

wh_test(NAME app_tray_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp
        LIBS wh_app LABELS desktop TIMEOUT 90)
target_compile_definitions(app_tray_test PRIVATE WH_STANDIN_SCRIPT="${wh_services_standin}")

wh_test(NAME app_tray_dovecot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_dovecot_test.cpp
        LIBS wh_app LABELS peers FIXTURES dovecot TIMEOUT 90)
target_compile_definitions(app_tray_dovecot_test PRIVATE WH_STANDIN_SCRIPT="${wh_services_standin}")
