# The update manager on the fake shell. Included from tests/.
add_executable(update_manager_tests ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp)
target_link_libraries(update_manager_tests PRIVATE lumora_lib shell_testing GTest::gtest_main)
lumora_warnings(update_manager_tests)
lumora_add_gtest(update_manager_tests)

if(TARGET shell_gtk)
  # The same tests against the build whose service is on localhost, where the
  # built-in pages' host (lumora.localhost) ends with the service's.
  add_executable(update_manager_local_tests ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp)
  target_link_libraries(update_manager_local_tests PRIVATE lumora_lib_e2e shell_testing GTest::gtest_main)
  lumora_warnings(update_manager_local_tests)
  gtest_discover_tests(update_manager_local_tests TEST_PREFIX "localhost." DISCOVERY_MODE PRE_TEST)
endif()
