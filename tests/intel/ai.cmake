wh_test(NAME intel_ai_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_answers_test.cpp
        LIBS wh_intel LABELS unit)
wh_test(NAME intel_ai_exchange_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_exchange_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ai_fake_server.cpp
        LIBS wh_intel LABELS peers FIXTURES ca)
target_compile_definitions(intel_ai_exchange_test PRIVATE
  WH_AI_FAKE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/ai_fake.py")
# The shared AI object over a fresh store: settings file, cloud policy, tally, back-off and the
# engine for each use.
wh_test(NAME intel_ai_settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_settings_test.cpp
        LIBS wh_intel LABELS store)
# Every prompt text and schema the engine sends, and the conversation texts they carry.
wh_test(NAME intel_ai_prompts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_prompts_test.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/ai_prompts_drafts_test.cpp
        LIBS wh_intel LABELS unit)
# The AI worker with a scripted local model server: insights, yielding to the user, retries,
# the morning brief's window and file, reply verdicts and the cleaning of insights.
wh_test(NAME intel_ai_worker_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_worker_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ai_fake_server.cpp
        LIBS wh_intel LABELS peers)
target_compile_definitions(intel_ai_worker_test PRIVATE
  WH_AI_FAKE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/ai_fake.py")
