# Real servers on loopback as CTest fixtures. A suite that needs one says
# `FIXTURES dovecot` (or smtp, keyring, ca) in wh_test; CTest then runs the peer's setup
# test before the suite and its cleanup test after the last suite that needs it.
# Each peer writes ${CMAKE_BINARY_DIR}/peers/<name>.env (read through tests/support/peers.hpp).

set(WH_PEERS_SCRIPTS ${CMAKE_CURRENT_LIST_DIR})
set(WH_PEERS_RUN_DIR ${CMAKE_BINARY_DIR}/peers)

# wh_peer(FIXTURE name SCRIPT file.sh [ARGS ...] [REQUIRES fixture ...])
function(wh_peer)
  cmake_parse_arguments(P "" "FIXTURE;SCRIPT" "ARGS;REQUIRES" ${ARGN})
  set(env "WH_PEERS_DIR=${WH_PEERS_RUN_DIR}")
  add_test(NAME peer.${P_FIXTURE}.setup
           COMMAND bash ${WH_PEERS_SCRIPTS}/${P_SCRIPT} setup ${P_ARGS})
  set_tests_properties(peer.${P_FIXTURE}.setup PROPERTIES
    FIXTURES_SETUP ${P_FIXTURE} ENVIRONMENT "${env}" LABELS peers TIMEOUT 90)
  if(P_REQUIRES)
    set_tests_properties(peer.${P_FIXTURE}.setup PROPERTIES FIXTURES_REQUIRED "${P_REQUIRES}")
  endif()
  add_test(NAME peer.${P_FIXTURE}.cleanup
           COMMAND bash ${WH_PEERS_SCRIPTS}/${P_SCRIPT} cleanup ${P_ARGS})
  set_tests_properties(peer.${P_FIXTURE}.cleanup PROPERTIES
    FIXTURES_CLEANUP ${P_FIXTURE} ENVIRONMENT "${env}" LABELS peers TIMEOUT 30)
endfunction()

# wh_peer_dovecot(NAME fixture [CAPABILITY "IMAP4rev1 ..."]): one more Dovecot instance,
# for a suite that needs other announced capabilities (hiding MOVE or UIDPLUS, say).
# With OAUTH2 <authority fixture> it also takes XOAUTH2 sign-ins that fixture vouches for.
function(wh_peer_dovecot)
  cmake_parse_arguments(D "" "NAME;CAPABILITY;OAUTH2" "" ${ARGN})
  if(D_OAUTH2)
    # An empty argument would be dropped on the way to the script: "default" stands for none.
    set(capability "${D_CAPABILITY}")
    if(NOT capability)
      set(capability default)
    endif()
    wh_peer(FIXTURE ${D_NAME} SCRIPT dovecot.sh ARGS ${D_NAME} "${capability}" ${D_OAUTH2}
            REQUIRES ca ${D_OAUTH2})
  else()
    wh_peer(FIXTURE ${D_NAME} SCRIPT dovecot.sh ARGS ${D_NAME} "${D_CAPABILITY}" REQUIRES ca)
  endif()
endfunction()

wh_peer(FIXTURE ca SCRIPT ca.sh)
wh_peer(FIXTURE dovecot SCRIPT dovecot.sh ARGS dovecot REQUIRES ca)
wh_peer(FIXTURE smtp SCRIPT smtp.sh ARGS smtp REQUIRES ca)
wh_peer(FIXTURE keyring SCRIPT keyring.sh ARGS keyring)
wh_peer(FIXTURE ms_authority SCRIPT ms_authority.sh ARGS ms_authority)
