wh_test(NAME store_detections_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detections_test.cpp
        LIBS wh_store LABELS store)
wh_test(NAME store_screening_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/screening_test.cpp
        LIBS wh_store LABELS store)
wh_test(NAME store_insights_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/insights_test.cpp
        LIBS wh_store LABELS store)
