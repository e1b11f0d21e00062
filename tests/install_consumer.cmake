# Installs the build to a fresh prefix, builds docs/example against it with find_package, runs
# the example to make a patch, and applies that patch with the installed mendkit.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... [-DLINK_FLAGS=...]
#         -P install_consumer.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${cwd})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(cwd ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed bin/mendkit bin/mendpack include/mendkit/mendarc.h share/man/man1/mendkit.1
                  share/man/man1/mendpack.1 share/bash-completion/completions/mendpack
                  share/bash-completion/completions/mendkit)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/docs/example -B ${WORK_DIR}/example -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/example)

file(WRITE ${WORK_DIR}/inst/APP.EXE "version 1\n")
file(WRITE ${WORK_DIR}/new/NOTES.TXT "made by the example\n")
set(cwd ${WORK_DIR}/inst)
run(${WORK_DIR}/example/make_patch ../fix.mpk APP.EXE ../new/NOTES.TXT)
run(${prefix}/bin/mendpack test ../fix.mpk --install .)
run(${prefix}/bin/mendkit ../fix.mpk)
file(READ ${WORK_DIR}/inst/NOTES.TXT notes)
if(NOT notes STREQUAL "made by the example\n")
  message(FATAL_ERROR "the patch made through the library did not apply: '${notes}'")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
