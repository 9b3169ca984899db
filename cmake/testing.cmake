# Registers a GoogleTest executable with ctest. Natively each test case is its
# own ctest entry; in the mingw build the whole executable runs once under wine
# (discovery would boot wine again for every listing).
include(GoogleTest)
function(lumora_add_gtest target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS windows TIMEOUT 600)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
