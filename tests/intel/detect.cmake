wh_test(NAME intel_detect_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/dates_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rules_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/detector_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/mail_corpus_test.cpp
        LIBS wh_intel LABELS unit)
# Phishing scores, cleaning of model-drafted rules and acceptance of model detections.
wh_test(NAME intel_detect_checks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detect_checks_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/phishing_corpus_test.cpp LIBS wh_intel LABELS unit)
