# Categories, rules, muting, blocking, senders, unsubscribe and the reply classifier.
wh_test(NAME api_hygiene_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hygiene_test.cpp
        LIBS wh_api LABELS store)
# One-click unsubscribing against a loopback HTTPS server; the guarded client is built once per
# process, so test-only and normal mode run in programs of their own.
wh_test(NAME api_hygiene_unsubscribe_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/hygiene_unsubscribe_test.cpp
        LIBS wh_api LABELS unit FIXTURES ca)
wh_test(NAME api_hygiene_unsubscribe_guard_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/hygiene_unsubscribe_guard_test.cpp
        LIBS wh_api LABELS unit FIXTURES ca)
wh_test(NAME api_hygiene_dovecot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hygiene_dovecot_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot)
# Unsubscribing by mail through the real outbox loop to aiosmtpd.
wh_test(NAME api_hygiene_smtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hygiene_smtp_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot smtp)
# The reply classifier with the AI engine against a scripted model server.
wh_test(NAME api_hygiene_reply_model_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/hygiene_reply_model_test.cpp
                ${CMAKE_SOURCE_DIR}/tests/intel/ai_fake_server.cpp
        LIBS wh_api LABELS peers)
target_compile_definitions(api_hygiene_reply_model_test PRIVATE
  WH_AI_FAKE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/ai_fake.py")
# What a rule's preview and its run may hold in memory over a large Inbox. The counting `new`
# and `delete` stand in for the program's own, which come with the platform library: the first
# definition on the link line is kept.
wh_test(NAME api_hygiene_memory_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/hygiene_memory_test.cpp
                ${CMAKE_SOURCE_DIR}/tests/support/allocations/counted_allocations.cpp
        LIBS wh_api LABELS store)
target_link_options(api_hygiene_memory_test PRIVATE -Wl,--allow-multiple-definition)
