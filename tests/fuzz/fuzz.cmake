# Fuzz targets: every tests/fuzz/*_fuzz.cpp whose first lines hold "// fuzz-libs: wh_x ..."
# is one libFuzzer program holding LLVMFuzzerTestOneInput, linked to those libraries only, so
# the fuzz build compiles no area a target does not use. (A source without that line is left
# to a fragment of its own.) Seeds come from tests/fuzz/corpus/<target>/, and from
# tests/fixtures/mail/ for sources that say "// fuzz-seeds: mail".
#
# The ordinary build only adds a test that configures a separate clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer in <build>/fuzz, builds the targets there
# and runs each for a fixed number of runs (run-fuzzers.sh); any report fails the test.
# scripts/fuzz-long runs the same targets for as long as asked.
file(GLOB wh_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)

if(WH_BUILD_FUZZERS)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  check_cxx_source_compiles([=[
    #include <cstddef>
    #include <cstdint>
    #include <expected>
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t size)
    {
        std::expected<std::size_t, int> e = size;
        return e ? 0 : 1;
    }]=] WH_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT WH_HAVE_LIBFUZZER)
    message(FATAL_ERROR "WH_BUILD_FUZZERS needs clang 16 or later with libFuzzer, and "
                        "-U__cpp_concepts -D__cpp_concepts=202002L among the C++ flags "
                        "(tests/fuzz/run-fuzzers.sh sets them)")
  endif()

  add_custom_target(wh_fuzzers)
  set(wh_fuzz_names "")
  foreach(source IN LISTS wh_fuzz_sources)
    get_filename_component(name ${source} NAME_WE)
    file(STRINGS ${source} libs_line REGEX "^// fuzz-libs:" LIMIT_COUNT 1)
    if(NOT libs_line)
      continue()
    endif()
    string(REGEX REPLACE "^// fuzz-libs:[ ]*" "" libs "${libs_line}")
    separate_arguments(libs)
    list(APPEND wh_fuzz_names ${name})
    add_executable(${name} ${source})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${libs})
    add_dependencies(wh_fuzzers ${name})
  endforeach()
  # The runner reads which targets to run from here.
  list(JOIN wh_fuzz_names "\n" wh_fuzz_list)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${wh_fuzz_list}\n")
elseif(wh_fuzz_sources)
  # A fixed number of runs from a fixed seed: seconds per target, the same inputs every time.
  add_test(NAME fuzz_targets
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run-fuzzers.sh ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/fuzz 3000 20)
  # The fuzz build is the heaviest test by far: it runs alone, first, with every core, so it
  # never starves the tests that drive a real window.
  cmake_host_system_information(RESULT wh_cores QUERY NUMBER_OF_LOGICAL_CORES)
  set_tests_properties(fuzz_targets PROPERTIES LABELS unit TIMEOUT 1500 RUN_SERIAL TRUE
                                               COST 10000 SKIP_RETURN_CODE 77
                                               ENVIRONMENT "WH_FUZZ_JOBS=${wh_cores};WH_FUZZ_PARALLEL=${wh_cores}")
endif()
