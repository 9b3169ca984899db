# Tests of the updater service, and its fuzz targets. Included from shell/.
set(_update_tests ${CMAKE_CURRENT_LIST_DIR})

# The pure parts, on both targets.
add_executable(update_core_tests ${_update_tests}/core_test.cpp)
target_link_libraries(update_core_tests PRIVATE shell_update GTest::gtest_main)
lumora_warnings(update_core_tests)
lumora_add_gtest(update_core_tests)

if(NOT WIN32)
  # libcurl against a feed server on loopback; packages signed by the minisign tool.
  add_executable(update_service_tests ${_update_tests}/service_test.cpp)
  target_link_libraries(update_service_tests PRIVATE shell_update GTest::gtest_main)
  # For the publisher's tool (tools/release), whose feed the updater must accept.
  target_compile_definitions(update_service_tests PRIVATE LUMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  lumora_warnings(update_service_tests)
  lumora_add_gtest(update_service_tests)
else()
  # Made on the build machine: a tiny NSIS installer that records the command
  # line it was started with, a throwaway key pair, and signatures.
  find_program(MAKENSIS makensis REQUIRED)
  find_program(MINISIGN minisign REQUIRED)
  set(_fx ${CMAKE_CURRENT_BINARY_DIR}/update_fixtures)
  add_custom_command(
    OUTPUT ${_fx}/record-args.exe ${_fx}/record-args.exe.minisig ${_fx}/not-an-installer.txt.minisig ${_fx}/key.pub
    COMMAND sh ${_update_tests}/make_win_fixtures.sh ${_fx} ${_update_tests}/record_args.nsi
    DEPENDS ${_update_tests}/make_win_fixtures.sh ${_update_tests}/record_args.nsi
    COMMENT "Building the updater's Windows test fixtures")
  add_custom_target(update_win_fixtures DEPENDS ${_fx}/record-args.exe)

  add_executable(update_win_tests ${_update_tests}/win_test.cpp)
  add_dependencies(update_win_tests update_win_fixtures)
  target_compile_definitions(update_win_tests PRIVATE LUMORA_UPDATE_FIXTURES="${_fx}")
  target_link_libraries(update_win_tests PRIVATE shell_update GTest::gtest_main)
  lumora_warnings(update_win_tests)
  lumora_add_gtest(update_win_tests)
endif()

if(LUMORA_FUZZ)
  set(_fuzz ${PROJECT_SOURCE_DIR}/shell/fuzz)
  foreach(_name feed minisign package)
    # The parsers themselves are built into the target, instrumented for coverage.
    add_executable(fuzz_update_${_name} ${_fuzz}/fuzz_${_name}.cpp
      ${PROJECT_SOURCE_DIR}/shell/src/common/update/feed.cpp
      ${PROJECT_SOURCE_DIR}/shell/src/common/update/minisign.cpp
      ${PROJECT_SOURCE_DIR}/shell/src/common/update/package.cpp
      ${PROJECT_SOURCE_DIR}/shell/src/common/update/semver.cpp)
    target_link_libraries(fuzz_update_${_name} PRIVATE shell_common ${_update_libs})
    target_compile_options(fuzz_update_${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_update_${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
    lumora_warnings(fuzz_update_${_name})
    # A private copy of the seeds: libFuzzer adds what it finds to the corpus folder.
    add_test(NAME fuzz_update_${_name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1
              sh -c "rm -rf corpus_update_${_name} && cp -r '${_fuzz}/corpus/${_name}' corpus_update_${_name} && exec \"$0\" -max_total_time=20 -rss_limit_mb=1024 -malloc_limit_mb=256 -timeout=10 corpus_update_${_name}"
              $<TARGET_FILE:fuzz_update_${_name}>)
    set_tests_properties(fuzz_update_${_name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endforeach()
endif()
