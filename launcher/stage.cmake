# Builds the archive that vantle-launcher carries: the application laid out as an installation
# (bin/vantle-ai, bin/trelvo, catalog/, schemas/, ui/ and the documents at the top), zipped with
# deflate. The marker bin/vantle-ai is the last entry, so an unpacking cut short never leaves it.
# Run with -DAPP=<vantle-ai> -DSOURCE=<source folder> -DSTAGE=<folder> -DARCHIVE=<zip> [-DSTRIP=<strip>].
# For Windows also -DEXE_SUFFIX=.exe -DTRELVO=<trelvo.exe>: the programs keep their suffix, and the
# legacy name is that second program instead of a shell script.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/bin)
set(entries)
foreach(folder catalog schemas ui)
  if(IS_DIRECTORY ${SOURCE}/${folder})
    file(COPY ${SOURCE}/${folder} DESTINATION ${STAGE})
    list(APPEND entries ${folder})
  endif()
endforeach()
foreach(doc README.md LICENSE PRIVACY.md)
  if(EXISTS ${SOURCE}/${doc})
    file(COPY ${SOURCE}/${doc} DESTINATION ${STAGE})
    list(APPEND entries ${doc})
  endif()
endforeach()
set(programs bin/vantle-ai${EXE_SUFFIX})
# trelvo, the legacy name, runs the same program.
if(TRELVO)
  file(COPY ${TRELVO} DESTINATION ${STAGE}/bin)
  list(PREPEND programs bin/trelvo${EXE_SUFFIX})
else()
  file(WRITE ${STAGE}/bin/trelvo
    "#!/bin/sh\ncase $0 in */*) here=\${0%/*} ;; *) here=. ;; esac\nexec \"$here/vantle-ai\" \"$@\"\n")
endif()
file(COPY ${APP} DESTINATION ${STAGE}/bin)
# Debug information is of no use on a desktop and would triple the archive.
if(STRIP)
  foreach(program ${programs})
    execute_process(COMMAND ${STRIP} --strip-debug ${STAGE}/${program} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot strip ${STAGE}/${program}")
    endif()
  endforeach()
endif()
if(TRELVO)
  list(APPEND entries ${programs})
else()
  list(APPEND entries bin/trelvo ${programs})
endif()
file(REMOVE ${ARCHIVE})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ARCHIVE} --format=zip ${entries}
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot build ${ARCHIVE}")
endif()
