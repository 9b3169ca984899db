# The test tree (tests/) declares each ring's tests in a folder of its own,
# which sets LUMORA_RING first and calls lumora_ring_close() last.
include(GoogleTest)

# Registers a GoogleTest executable with ctest. Natively each test case is its
# own ctest entry; in the mingw build the whole executable runs once under wine
# (discovery would boot wine again for every listing).
#   lumora_add_gtest(TARGET [PREFIX prefix.])
function(lumora_add_gtest target)
  cmake_parse_arguments(arg "" "PREFIX" "" ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS windows TIMEOUT 600)
  else()
    gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${LUMORA_RING})
  endif()
endfunction()

# Ends a ring's folder: labels its tests with the ring (discovered GoogleTest
# cases get theirs from lumora_add_gtest), and makes the build target
# tests_<ring> build every target the folder declared, plus DEPENDS.
#   lumora_ring_close([DEPENDS target...])
function(lumora_ring_close)
  cmake_parse_arguments(arg "" "" "DEPENDS" ${ARGN})
  get_directory_property(_tests TESTS)
  if(_tests)
    set_property(TEST ${_tests} APPEND PROPERTY LABELS ${LUMORA_RING})
  endif()
  if(NOT TARGET tests_${LUMORA_RING})
    add_custom_target(tests_${LUMORA_RING})
  endif()
  get_directory_property(_targets BUILDSYSTEM_TARGETS)
  list(REMOVE_ITEM _targets tests_${LUMORA_RING})
  if(_targets OR arg_DEPENDS)
    add_dependencies(tests_${LUMORA_RING} ${_targets} ${arg_DEPENDS})
  endif()
endfunction()
