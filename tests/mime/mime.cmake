wh_test(NAME mime_analysis_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp ${CMAKE_CURRENT_LIST_DIR}/summary_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/parts_test.cpp ${CMAKE_CURRENT_LIST_DIR}/safety_test.cpp
        LIBS wh_mime LABELS unit)
# The header fields of a block read on their own, against the MIME parser's reading.
wh_test(NAME mime_header_block_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/header_block_test.cpp
        LIBS wh_mime LABELS unit TIMEOUT 600)
target_include_directories(mime_header_block_test PRIVATE ${CMAKE_SOURCE_DIR}/bench)
# Broken and hostile messages filed, shown, saved, searched and quoted on a real application state.
wh_test(NAME mime_hostile_corpus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_corpus_test.cpp
        LIBS wh_api LABELS store)
# The same messages synced from Dovecot through the server's body structures.
wh_test(NAME mime_hostile_corpus_dovecot_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_corpus_dovecot_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot)
