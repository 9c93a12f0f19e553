# The commands that show mail, on a real application state over a temporary data folder.
wh_test(NAME api_reading_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reading_test.cpp
        LIBS wh_api LABELS store)
