# Run by CPack after each generator (CPACK_POST_BUILD_SCRIPTS): with the
# .tar.gz, the release's fourth archive, its sources, goes beside the others,
# and so do the packer's bill of materials and the build-environment record.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
set(archive "${CPACK_PACKAGE_DIRECTORY}/packages/payload-packer-${CPACK_PACKAGE_VERSION}-source.tar.gz")
execute_process(COMMAND "${CPACK_QUILLARK_SOURCE_DIR}/packaging/source_archive.sh" "${CPACK_QUILLARK_SOURCE_DIR}"
                        "${CPACK_QUILLARK_SETUP_DIR}" "${CPACK_QUILLARK_RELEASE_DIR}" "${CPACK_PACKAGE_VERSION}"
                        "${archive}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the source archive could not be made")
endif()
message(STATUS "- sources: ${archive}")
file(COPY_FILE "${CPACK_QUILLARK_RELEASE_DIR}/payload-packer.cdx.json"
     "${CPACK_PACKAGE_DIRECTORY}/packages/payload-packer-${CPACK_PACKAGE_VERSION}.cdx.json")
file(COPY_FILE "${CPACK_QUILLARK_BUILD_RECORD}"
     "${CPACK_PACKAGE_DIRECTORY}/packages/payload-packer-${CPACK_PACKAGE_VERSION}.buildinfo")
