# The application package as one file: the folder PACKAGE_DIR packed into ARCHIVE (a gzip'd tar
# with the package's files at its top, as a camera unpacks it into the application's folder), and
# ARCHIVE.sha256 in sha256sum's format, so that `sha256sum -c` checks the archive beside it.
# Archives of an earlier version in the same folder go first: the build folder holds one.
#
#   cmake -DPACKAGE_DIR=DIR -DARCHIVE=FILE.tar.gz -P package-archive.cmake
if(NOT PACKAGE_DIR OR NOT ARCHIVE)
  message(FATAL_ERROR "PACKAGE_DIR and ARCHIVE must be given")
endif()
get_filename_component(out ${ARCHIVE} DIRECTORY)
get_filename_component(name ${ARCHIVE} NAME)
file(GLOB earlier ${out}/tandemlens-*.tar.gz ${out}/tandemlens-*.tar.gz.sha256)
if(earlier)
  file(REMOVE ${earlier})
endif()
file(GLOB entries RELATIVE ${PACKAGE_DIR} ${PACKAGE_DIR}/*)
list(SORT entries)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${ARCHIVE} --format=gnutar -- ${entries}
                WORKING_DIRECTORY ${PACKAGE_DIR} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "Could not pack ${PACKAGE_DIR} into ${ARCHIVE}")
endif()
file(SHA256 ${ARCHIVE} sum)
file(WRITE ${ARCHIVE}.sha256 "${sum}  ${name}\n")
message(STATUS "The application package in one file: ${ARCHIVE} (SHA-256 ${sum})")
