# add_packed_launcher(<target> APP_DIR <folder> MAIN <relative path> [SPLASH <png|NONE>] [identity...]
#                     [OUTPUT_DIRECTORY <folder>]
#                     [ARGS <fixed argument>...] [ENV <NAME=VALUE>...]
#                     [PACK_OPTIONS <packer options>...] [DEPENDS <files>...])
# add_packed_launcher(<target> PAYLOAD <payload file> ...)
#
# Makes <OUTPUT_NAME>.exe in OUTPUT_DIRECTORY (default: the current binary folder) with the packer's one
# command, `payload-packer build`, as a team without this build would; the
# target's LAUNCHER_FILE property names it. MAIN, the file that the launcher
# starts, is relative to APP_DIR; DEPENDS names build-time outputs that make
# up the folder. PAYLOAD takes a payload that `pack` wrote instead. Relative
# APP_DIR, PAYLOAD, ICON and SPLASH are taken from the calling
# CMakeLists.txt's folder. Adding, changing, removing or renaming a file of
# APP_DIR packs the launcher again.
#
# The identity, each defaulting to the build option of the same name
# (QUILLARK_<NAME>, see cmake/options.cmake; in a project of your own,
# where find_package(PayloadPacker) brought this file, to the packer's
# defaults, and no icon or splash), except OUTPUT_NAME (default: the
# target's name) and ORIGINAL_FILENAME (default: OUTPUT_NAME.exe):
#   PRODUCT_NAME COMPANY VERSION DESCRIPTION COPYRIGHT OUTPUT_NAME
#   ORIGINAL_FILENAME ICON MANIFEST_NAME TARGET_TEMPLATE
# ARGS are the child's fixed arguments (after its element 0, before the
# caller's) and ENV its variables, each NAME=VALUE: the packer's --arg and
# --env, in order, where {APP_DIR} stands for the folder the launcher
# unpacked into (write "{APP_DIR}/main.js" or a bracket argument, as for
# TARGET_TEMPLATE: a backslash in a quoted argument starts an escape).
# The packer checks them all and refuses, naming the value, what the
# launcher could not use; VERSION (one to four numbers of at most 65535, as
# ${PROJECT_VERSION} is) is refused here already, when the project is configured.
set(QUILLARK_PACKER "" CACHE FILEPATH "the host's payload-packer")
set(launcher_identity_names PRODUCT_NAME COMPANY VERSION DESCRIPTION COPYRIGHT OUTPUT_NAME ORIGINAL_FILENAME ICON
    MANIFEST_NAME TARGET_TEMPLATE)
# The packer's option for each identity value.
set(launcher_option_PRODUCT_NAME --product)
set(launcher_option_COMPANY --company)
set(launcher_option_VERSION --version)
set(launcher_option_DESCRIPTION --description)
set(launcher_option_COPYRIGHT --copyright)
set(launcher_option_ORIGINAL_FILENAME --original-filename)
set(launcher_option_ICON --icon)
set(launcher_option_MANIFEST_NAME --manifest-name)
set(launcher_option_TARGET_TEMPLATE --target-template)

# A version as the packer takes it, refused with the packer's rule before
# anything is built: one to four numbers, each at most 65535; a suffix
# (1.2.3-rc.1, 1.2.3+build) is no part of a version block.
function(launcher_check_version target version)
  set(holds "a version block holds one to four numbers of at most 65535, such as 1.1.4 or 1.1.4.0")
  set(numbers "${version}")
  set(suffix "")
  if(version MATCHES "^([0-9.]+)([-+].*)$")
    set(numbers "${CMAKE_MATCH_1}")
    set(suffix "${CMAKE_MATCH_2}")
  endif()
  if(NOT numbers MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "add_packed_launcher(${target}): VERSION '${version}' is not one to four numbers: ${holds}")
  endif()
  string(REPLACE "." ";" number_list "${numbers}")
  foreach(number IN LISTS number_list)
    string(LENGTH "${number}" digits)
    string(REGEX MATCH "[^0].*$|0$" value "${number}")  # without its leading zeros
    string(LENGTH "${value}" value_digits)
    if(value_digits GREATER 5 OR value GREATER 65535)
      message(FATAL_ERROR "add_packed_launcher(${target}): VERSION '${version}' has a number above 65535: ${holds}")
    elseif(digits GREATER 5)
      message(FATAL_ERROR "add_packed_launcher(${target}): VERSION '${version}' has a number of more than five "
                          "digits (the launcher reads no more): ${holds}")
    endif()
  endforeach()
  if(NOT suffix STREQUAL "")
    message(FATAL_ERROR "add_packed_launcher(${target}): VERSION '${version}' has a pre-release or build suffix "
                        "('${suffix}'), which a version block cannot hold: it holds the numbers alone (VERSION "
                        "${numbers}); the suffix can go in DESCRIPTION")
  endif()
endfunction()

# The packer's options for the identity: the arguments given, else the build's.
function(launcher_identity_options target out)
  set(options "")
  foreach(name IN LISTS launcher_identity_names)
    if(name STREQUAL "OUTPUT_NAME")
      continue()
    endif()
    if(DEFINED arg_${name})
      set(value "${arg_${name}}")
    elseif(name STREQUAL "ORIGINAL_FILENAME")
      set(value "")
    else()
      set(value "${QUILLARK_${name}}")
    endif()
    if(name STREQUAL "VERSION" AND (DEFINED arg_VERSION OR NOT value STREQUAL ""))
      launcher_check_version(${target} "${value}")
    endif()
    if(NOT value STREQUAL "")
      list(APPEND options "${launcher_option_${name}}" "${value}")
    endif()
  endforeach()
  set(${out} "${options}" PARENT_SCOPE)
endfunction()

function(add_packed_launcher target)
  cmake_parse_arguments(arg "" "APP_DIR;MAIN;PAYLOAD;SPLASH;OUTPUT_DIRECTORY;${launcher_identity_names}" "ARGS;ENV;PACK_OPTIONS;DEPENDS"
                        ${ARGN})
  if(NOT QUILLARK_PACKER)
    message(FATAL_ERROR "add_packed_launcher(${target}): QUILLARK_PACKER is not set")
  endif()
  # VERSION ${PROJECT_VERSION} of a project without a version.
  if("VERSION" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "add_packed_launcher(${target}): VERSION has no value (a project(... VERSION 1.2.3) gives "
                        "PROJECT_VERSION one)")
  endif()
  # Relative paths are the calling CMakeLists.txt's, as for add_executable();
  # the packer itself runs in the build folder.
  foreach(path_argument APP_DIR PAYLOAD ICON SPLASH)
    if(arg_${path_argument} AND NOT arg_${path_argument} STREQUAL "NONE")
      get_filename_component(arg_${path_argument} "${arg_${path_argument}}" ABSOLUTE
                             BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
  if(arg_PAYLOAD)
    set(inputs --payload "${arg_PAYLOAD}")
    set(input_files "${arg_PAYLOAD}")
    set(what "${arg_PAYLOAD}")
  else()
    foreach(required APP_DIR MAIN)
      if(NOT arg_${required})
        message(FATAL_ERROR "add_packed_launcher(${target}) needs ${required}, or PAYLOAD")
      endif()
    endforeach()
    # A folder made by the build (DEPENDS) has its files only later.
    if(NOT arg_DEPENDS AND NOT EXISTS "${arg_APP_DIR}/${arg_MAIN}")
      message(FATAL_ERROR "${target}: the main executable '${arg_MAIN}' is not in '${arg_APP_DIR}'")
    endif()
    set(inputs "${arg_APP_DIR}" "${arg_MAIN}")
    file(GLOB_RECURSE input_files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${arg_APP_DIR}/*")
    # A file removed or renamed (a rename keeps its time) leaves nothing
    # newer than the launcher: the folder's list of names, rewritten only
    # when it changes (the glob is taken again at every build), repacks it.
    list(SORT input_files)
    string(REPLACE ";" "\n" names "${input_files}")
    set(names_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.files")
    set(written_names "")
    if(EXISTS "${names_file}")
      file(READ "${names_file}" written_names)
    endif()
    if(NOT written_names STREQUAL "${names}\n")
      file(WRITE "${names_file}" "${names}\n")
    endif()
    list(APPEND input_files "${names_file}")
    set(what "${arg_APP_DIR}")
  endif()
  if(NOT DEFINED arg_SPLASH)
    set(arg_SPLASH "${QUILLARK_SPLASH}")
  endif()
  if(NOT arg_SPLASH STREQUAL "NONE" AND NOT arg_SPLASH STREQUAL "")
    list(APPEND inputs --splash "${arg_SPLASH}")
    list(APPEND input_files "${arg_SPLASH}")
  endif()
  if(NOT arg_OUTPUT_NAME)
    set(arg_OUTPUT_NAME "${target}")
  endif()
  if(NOT DEFINED arg_ICON)
    set(arg_ICON "${QUILLARK_ICON}")
  endif()
  if(arg_ICON)
    get_filename_component(arg_ICON "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND input_files "${arg_ICON}")
  endif()
  launcher_identity_options(${target} identity)
  foreach(argument IN LISTS arg_ARGS)
    list(APPEND identity --arg "${argument}")
  endforeach()
  foreach(variable IN LISTS arg_ENV)
    list(APPEND identity --env "${variable}")
  endforeach()

  if(NOT arg_OUTPUT_DIRECTORY)
    set(arg_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(launcher "${arg_OUTPUT_DIRECTORY}/${arg_OUTPUT_NAME}.exe")
  add_custom_command(OUTPUT "${launcher}"
    COMMAND "${QUILLARK_PACKER}" build ${inputs} -o "${launcher}" ${identity} --force --quiet ${arg_PACK_OPTIONS}
    DEPENDS "${QUILLARK_PACKER}" ${input_files} ${arg_DEPENDS}
    COMMENT "Packing ${what} into ${arg_OUTPUT_NAME}.exe"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${launcher}")
  set_target_properties(${target} PROPERTIES LAUNCHER_FILE "${launcher}")
endfunction()
