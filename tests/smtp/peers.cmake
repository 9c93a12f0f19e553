wh_test(NAME smtp_aiosmtpd_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aiosmtpd_test.cpp
  LIBS wh_smtp LABELS peers FIXTURES smtp)
