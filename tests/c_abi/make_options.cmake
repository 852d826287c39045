# Builds two options directories from the example rules with the real
# make-storage, as a package installs them, for the C program to load:
#   OUT/file   ".rules", the lock file and the per-script rules
#   OUT/dump   ".rules", its mmap dump ".rulesdump" and the lock file
# The program only reads them, so that the build-tree and the installed
# program may run at the same time.
#
# Variables: TOOL (make-storage), SOURCES (the example rules), OUT (made anew).
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/file/phptarvosy.compiled.rules" "${OUT}/dump")
file(COPY "${SOURCES}/" DESTINATION "${OUT}/src")

function(run dir)
  execute_process(COMMAND "${TOOL}" ${ARGN} WORKING_DIRECTORY "${dir}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT (rc EQUAL 0))
    message(FATAL_ERROR "make-storage ${ARGN} failed (${rc}): ${out}${err}")
  endif()
endfunction()

run("${OUT}/src" mkbin)
foreach(kind file dump)
  file(COPY "${OUT}/src/.rules" DESTINATION "${OUT}/${kind}")
  file(TOUCH "${OUT}/${kind}/.ovra-lock")
endforeach()
run("${OUT}/dump" mkdump .rules .rulesdump)
run("${OUT}/file/phptarvosy.compiled.rules" mksbins "${OUT}/src/rules.yaml")
file(REMOVE_RECURSE "${OUT}/src")
