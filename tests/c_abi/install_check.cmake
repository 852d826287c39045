# Installs the build tree into a scratch prefix and uses the result as a
# packager or extension author would: the header, the versioned library and
# ovra.pc must be there, and the C program must build from pkg-config's flags
# alone and run against the installed library.
#
# Variables: BUILD_DIR, PREFIX, SOURCE (the C program), CC, LIBDIR (relative to
# PREFIX), EXTRA_FLAGS (sanitizer flags of the build, may be empty), TMP,
# OPTIONS (the options directory the program loads).
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT (rc EQUAL 0))
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

set(lib "${PREFIX}/${LIBDIR}")
foreach(f "${PREFIX}/include/ovra.h" "${PREFIX}/include/ovra_ext.h" "${lib}/libovra.so" "${lib}/libovra.so.1"
          "${lib}/pkgconfig/ovra.pc")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${lib}/pkgconfig"
                        pkg-config --cflags --libs ovra
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT (rc EQUAL 0))
  message(FATAL_ERROR "pkg-config does not know ovra")
endif()
string(FIND "${flags}" "-I${PREFIX}/include" at)
if(at EQUAL -1)
  message(FATAL_ERROR "ovra.pc does not name the installed prefix: ${flags}")
endif()

separate_arguments(flag_list UNIX_COMMAND "${flags} ${EXTRA_FLAGS}")
execute_process(COMMAND "${CC}" -std=c11 -Wall -Wextra -pedantic -Werror "${SOURCE}"
                        -o "${PREFIX}/c_abi_installed" ${flag_list}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT (rc EQUAL 0))
  message(FATAL_ERROR "the C program does not build against the installed library: ${err}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${lib}" "OVRA_TEST_TMP=${TMP}"
                        "OVRA_TEST_OPTIONS=${OPTIONS}"
                        "${PREFIX}/c_abi_installed"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out)
message("${out}")
if(NOT (rc EQUAL 0))
  message(FATAL_ERROR "the C program failed against the installed library")
endif()
file(REMOVE_RECURSE "${PREFIX}")
