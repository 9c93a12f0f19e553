wh_test(NAME tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp LIBS wh_platform LABELS unit)
