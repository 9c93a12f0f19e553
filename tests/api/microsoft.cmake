# Microsoft sign-in: refusal codes, tokens and the loopback responder.
wh_test(NAME api_microsoft_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/microsoft_test.cpp
        LIBS wh_api LABELS unit)
# The whole sign-in against a loopback stand-in for Microsoft's authority.
wh_test(NAME api_microsoft_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/microsoft_flow_test.cpp
        LIBS wh_api LABELS store)
target_compile_definitions(api_microsoft_flow_test PRIVATE
  WH_MS_AUTHORITY_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/ms_authority.py")
# A Microsoft account against Dovecot signing in with XOAUTH2 tokens the authority vouches for.
wh_peer_dovecot(NAME dovecot_oauth OAUTH2 ms_authority)
wh_peer(FIXTURE smtp_oauth SCRIPT smtp.sh ARGS smtp_oauth ms_authority REQUIRES ca ms_authority)
wh_test(NAME api_microsoft_dovecot_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/microsoft_dovecot_test.cpp
        LIBS wh_api LABELS peers FIXTURES dovecot_oauth smtp_oauth ms_authority)
target_compile_definitions(api_microsoft_dovecot_test PRIVATE
  WH_MS_AUTHORITY_SCRIPT="${CMAKE_SOURCE_DIR}/tests/peers/ms_authority.py")
