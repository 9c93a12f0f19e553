# The response tokenizer under libFuzzer (configure with clang and -DWH_BUILD_FUZZERS=ON). The
# same entry point also runs in the unit tests on mutations of a recorded session.
if(WH_BUILD_FUZZERS)
  add_executable(imap_response_fuzz ${CMAKE_CURRENT_LIST_DIR}/imap_response_fuzz.cpp)
  target_link_libraries(imap_response_fuzz PRIVATE wh_imap)
  target_compile_options(imap_response_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(imap_response_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
