wh_test(NAME store_rule_queries_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_queries_test.cpp LIBS wh_store LABELS store)
wh_test(NAME store_subscription_queries_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/subscription_queries_test.cpp LIBS wh_store LABELS store)
wh_test(NAME store_reply_expectations_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_expectations_test.cpp LIBS wh_store LABELS store)
wh_test(NAME store_sender_checks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sender_checks_test.cpp LIBS wh_store LABELS store)
