wh_test(NAME platform_private_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/private_files_test.cpp
        LIBS wh_platform LABELS unit)
