# ovra_unit_tests(NAME LIBS...): one GoogleTest binary from every *_test.cc of the
# calling directory, registered with CTest. Tests sit next to the unit they test;
# their helpers come from tests/support (ovra_test_support).
# Extra arguments SUBDIRS d1 d2 ... also take the tests of those subdirectories;
# EXCEPT d1 ... leaves out the tests of those subdirectories (a subsystem whose
# tests need more than the calling directory's libraries gets a binary of its
# own); ONLY_SUBDIRS leaves out the tests of the calling directory itself.
function(ovra_unit_tests name)
  if(NOT OVRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "ONLY_SUBDIRS" "" "SUBDIRS;EXCEPT")
  set(globs "")
  if(NOT arg_ONLY_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  foreach(d ${arg_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cc)
  endforeach()
  file(GLOB test_sources CONFIGURE_DEPENDS ${globs})
  foreach(d ${arg_EXCEPT})
    list(FILTER test_sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${d}/")
  endforeach()
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} ovra_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "OVRA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()

# ovra_unit_sources(VAR [SUBDIRS d1 ...] [skip...]): the unit sources of the calling
# directory (and of the named subdirectories), without tests and without the
# files listed.
function(ovra_unit_sources var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SUBDIRS")
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(d ${arg_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  foreach(skip ${arg_UNPARSED_ARGUMENTS})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${skip})
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
