wh_test(NAME platform_runtime_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/async_primitives_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/broadcast_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/clock_test.cpp
        LIBS wh_platform
        LABELS unit)
