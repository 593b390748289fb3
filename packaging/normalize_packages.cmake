# Run by CPack after each generator (CPACK_POST_BUILD_SCRIPTS, before the
# source archive): the package it made rewritten so that one build packed
# twice, by anyone, with any umask, gives the same bytes (sorted entries,
# root's, at SOURCE_DATE_EPOCH, fixed modes; see normalize_archive.py).
execute_process(COMMAND python3 "${CMAKE_CURRENT_LIST_DIR}/normalize_archive.py" "$ENV{SOURCE_DATE_EPOCH}"
                        ${CPACK_PACKAGE_FILES}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the packages ${CPACK_PACKAGE_FILES} could not be made reproducible")
endif()
