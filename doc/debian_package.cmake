# Run by CPack after it has installed the files into its staging tree, before it makes the
# package: strips the sections Debian does not want in the binary, adds the
# Debian changelog (after checking that its latest entry is the version being packaged) and
# the lintian overrides.
set(version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(staging ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc_dir ${staging}/share/doc/${CPACK_PACKAGE_NAME})
if(NOT IS_DIRECTORY ${doc_dir})
  message(FATAL_ERROR "no documentation directory in the staging tree: ${doc_dir}")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endfunction()

find_program(STRIP strip REQUIRED)
run(${STRIP} --remove-section=.comment --remove-section=.note ${staging}/bin/${CPACK_PACKAGE_NAME})

set(changelog ${CMAKE_CURRENT_LIST_DIR}/changelog.Debian)
file(STRINGS ${changelog} first_line LIMIT_COUNT 1)
if(NOT first_line MATCHES "^${CPACK_PACKAGE_NAME} \\(${version}\\) ")
  message(FATAL_ERROR "${changelog} has no entry for ${version} on top: ${first_line}")
endif()
run(gzip -9n -c ${changelog} OUTPUT_FILE ${doc_dir}/changelog.Debian.gz)

# file(COPY_FILE), unlike file(INSTALL), does not add the DESTDIR that CPack has set.
file(MAKE_DIRECTORY ${staging}/share/lintian/overrides)
file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
  ${staging}/share/lintian/overrides/${CPACK_PACKAGE_NAME})
