wh_test(NAME core_signin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_test.cpp LIBS wh_core
        LABELS unit)
