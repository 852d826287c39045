# ovra_unit_tests(NAME LIBS...): one GoogleTest binary from every *_test.cc of the
# calling directory, registered with CTest. Tests sit next to the unit they test.
function(ovra_unit_tests name)
  if(NOT OVRA_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "OVRA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()

# ovra_unit_sources(VAR): the unit sources of the calling directory, without tests
# and without the files listed after VAR.
function(ovra_unit_sources var)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  foreach(skip ${ARGN})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${skip})
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
