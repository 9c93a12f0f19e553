# This area's own Dovecot instance: its suites empty and refill the INBOX and remove role
# folders, which must not disturb other areas' suites.
wh_peer_dovecot(NAME sync_dovecot)

wh_test(NAME sync_folder_dovecot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/folder_sync_dovecot_test.cpp
        LIBS wh_sync LABELS peers FIXTURES sync_dovecot)

wh_test(NAME sync_replay_dovecot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_dovecot_test.cpp
        LIBS wh_sync LABELS peers FIXTURES sync_dovecot)
