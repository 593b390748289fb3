# add_launcher_executable(<target> PAYLOAD <file> SPLASH <file> [OUTPUT_NAME <name>])
#
# Links a launcher whose resources carry the given payload (resource 27) and
# splash image (resource 28), with the product's icon, version block and
# manifest. NONE for either leaves that resource out.
set(QUILLARK_RESOURCES_DIR "${CMAKE_CURRENT_LIST_DIR}/../resources")

function(add_launcher_executable target)
  cmake_parse_arguments(arg "" "PAYLOAD;SPLASH;OUTPUT_NAME" "" ${ARGN})
  if(NOT arg_PAYLOAD OR NOT arg_SPLASH)
    message(FATAL_ERROR "add_launcher_executable(${target}) needs PAYLOAD and SPLASH")
  endif()

  get_filename_component(resources "${QUILLARK_RESOURCES_DIR}" ABSOLUTE)
  set(LAUNCHER_DATA "")
  set(data_files "")
  foreach(resource IN ITEMS "27;${arg_PAYLOAD}" "28;${arg_SPLASH}")
    list(GET resource 0 id)
    list(GET resource 1 file)
    if(NOT file STREQUAL "NONE")
      string(APPEND LAUNCHER_DATA "${id} RCDATA \"${file}\"\n")
      list(APPEND data_files "${file}")
    endif()
  endforeach()
  set(LAUNCHER_ICON "${resources}/quillark.ico")
  set(LAUNCHER_MANIFEST "${resources}/quillark.manifest")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${resources}/launcher.rc.in" "${rc}" @ONLY)
  set_source_files_properties("${rc}" PROPERTIES
    OBJECT_DEPENDS "${data_files};${LAUNCHER_ICON};${LAUNCHER_MANIFEST}")

  add_executable(${target} WIN32 "${rc}")
  target_link_libraries(${target} PRIVATE launcher_entry launcher_core)
  # Sections aligned in the file as in memory, so that Wine maps the image,
  # payload included, straight from the file instead of copying it into
  # private memory at start-up.
  target_link_options(${target} PRIVATE -municode -s -Wl,--file-alignment,4096)
  if(arg_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${arg_OUTPUT_NAME}")
  endif()
endfunction()

# add_packed_launcher(<target> APP_DIR <folder> MAIN <relative path> SPLASH <png>
#                     [OUTPUT_NAME <name>] [PACK_OPTIONS <packer options>...] [DEPENDS <files>...])
#
# Packs an application folder with the packer and links a launcher that
# carries it. MAIN, the file that the launcher starts, is relative to APP_DIR.
# DEPENDS names build-time outputs that make up the folder.
set(QUILLARK_PACKER "" CACHE FILEPATH "the host's payload-packer")

function(add_packed_launcher target)
  cmake_parse_arguments(arg "" "APP_DIR;MAIN;SPLASH;OUTPUT_NAME" "PACK_OPTIONS;DEPENDS" ${ARGN})
  foreach(required APP_DIR MAIN SPLASH)
    if(NOT arg_${required})
      message(FATAL_ERROR "add_packed_launcher(${target}) needs ${required}")
    endif()
  endforeach()
  if(NOT QUILLARK_PACKER)
    message(FATAL_ERROR "add_packed_launcher(${target}): QUILLARK_PACKER is not set")
  endif()

  set(payload "${CMAKE_CURRENT_BINARY_DIR}/${target}_payload.bin")
  file(GLOB_RECURSE app_files CONFIGURE_DEPENDS "${arg_APP_DIR}/*")
  add_custom_command(OUTPUT "${payload}"
    COMMAND "${QUILLARK_PACKER}" pack "${arg_APP_DIR}" "${arg_MAIN}" -o "${payload}" --quiet ${arg_PACK_OPTIONS}
    DEPENDS "${QUILLARK_PACKER}" ${app_files} ${arg_DEPENDS}
    COMMENT "Packing ${arg_APP_DIR} for ${target}"
    VERBATIM)
  add_custom_target(${target}_payload DEPENDS "${payload}")

  set(output_name "")
  if(arg_OUTPUT_NAME)
    set(output_name OUTPUT_NAME "${arg_OUTPUT_NAME}")
  endif()
  add_launcher_executable(${target} PAYLOAD "${payload}" SPLASH "${arg_SPLASH}" ${output_name})
  add_dependencies(${target} ${target}_payload)
endfunction()
