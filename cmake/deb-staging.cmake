# Run by CPack on the staged tree before it builds the Debian package: the manual page
# is compressed, and the copyright file and a changelog are added, as a Debian package
# carries them, with the lintian override that cmake/lintian-overrides explains. A plain
# `cmake --install` keeps the page as it is and adds none of them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(doc "${stage}/usr/share/doc/${CPACK_PACKAGE_NAME}")

function(compress path)
  # -n leaves out the name and time, so the same text gives the same bytes.
  execute_process(COMMAND gzip -9 -n -f "${path}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${path}")
  endif()
endfunction()

compress("${stage}/usr/share/man/man1/pelmorix.1")
file(MAKE_DIRECTORY "${doc}")
file(COPY "${CPACK_PELMORIX_SOURCE_DIR}/cmake/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
configure_file("${CPACK_PELMORIX_SOURCE_DIR}/cmake/changelog.in" "${doc}/changelog" @ONLY)
file(CHMOD "${doc}/changelog" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
compress("${doc}/changelog")
set(overrides "${stage}/usr/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
configure_file("${CPACK_PELMORIX_SOURCE_DIR}/cmake/lintian-overrides" "${overrides}/pelmorix"
               COPYONLY)
file(CHMOD "${overrides}/pelmorix" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
