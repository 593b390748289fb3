# add_launcher_executable(<target> PAYLOAD <file> SPLASH <file|NONE> [identity...])
# add_packed_launcher(<target> APP_DIR <folder> MAIN <relative path> [SPLASH <png|NONE>] [identity...]
#                     [PACK_OPTIONS <packer options>...] [DEPENDS <files>...])
#
# The identity, each defaulting to the build option of the same name
# (QUILLARK_<NAME>, see cmake/options.cmake), except OUTPUT_NAME (default:
# the target's name) and ORIGINAL_FILENAME (default: OUTPUT_NAME.exe):
#   PRODUCT_NAME COMPANY VERSION DESCRIPTION COPYRIGHT OUTPUT_NAME
#   ORIGINAL_FILENAME ICON MANIFEST_NAME TARGET_TEMPLATE
# A TARGET_TEMPLATE without {PID} and {TIME} builds a launcher in cached
# mode: it carries the payload's identity (resource 29, the packer's SHA-256
# of the payload) and unpacks once per version.
#
# add_launcher_executable links a launcher whose resources carry the payload
# (resource 27) and the splash image (resource 28, left out for NONE), with
# the product's icon, version block and manifest; its path templates'
# {COMPANY}, {PRODUCT} and {VERSION} take the same values. add_packed_launcher
# packs an application folder with the packer first; MAIN, the file that the
# launcher starts, is relative to APP_DIR, and DEPENDS names build-time
# outputs that make up the folder.
set(QUILLARK_RESOURCES_DIR "${CMAKE_CURRENT_LIST_DIR}/../resources")
set(QUILLARK_PACKER "" CACHE FILEPATH "the host's payload-packer")
set(launcher_identity_names PRODUCT_NAME COMPANY VERSION DESCRIPTION COPYRIGHT OUTPUT_NAME ORIGINAL_FILENAME ICON
    MANIFEST_NAME TARGET_TEMPLATE)
set(launcher_template_variables TEMP PROGRAM PROGRAM_BASE PID HOME CACHE_DIR COMPANY PRODUCT VERSION TIME)

# Refuses a target template the launcher could not expand, naming the rule;
# sets `cached` to whether it is one folder per version (no {PID}, no {TIME}).
function(launcher_check_template target template cached)
  string(LENGTH "${template}" length)
  if(length EQUAL 0)
    message(FATAL_ERROR "${target}: TARGET_TEMPLATE is empty")
  endif()
  set(rest "${template}")
  set(found "")
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "{" open)
    string(FIND "${rest}" "}" close)
    if(open EQUAL -1)
      if(NOT close EQUAL -1)
        message(FATAL_ERROR "${target}: TARGET_TEMPLATE '${template}' has a '}' that closes no '{': every variable is {NAME}")
      endif()
      break()
    endif()
    if(close EQUAL -1 OR close LESS open)
      message(FATAL_ERROR "${target}: TARGET_TEMPLATE '${template}' has a stray brace: every variable is {NAME}")
    endif()
    math(EXPR name_start "${open} + 1")
    math(EXPR name_length "${close} - ${open} - 1")
    string(SUBSTRING "${rest}" ${name_start} ${name_length} name)
    if(name MATCHES "{")
      message(FATAL_ERROR "${target}: TARGET_TEMPLATE '${template}' opens a '{' inside {${name}}")
    endif()
    string(TOUPPER "${name}" upper)
    if(NOT upper IN_LIST launcher_template_variables)
      string(REPLACE ";" ", " known "${launcher_template_variables}")
      message(FATAL_ERROR "${target}: TARGET_TEMPLATE '${template}' uses {${name}}, which is no variable; the variables are ${known}")
    endif()
    list(APPEND found "${upper}")
    math(EXPR after "${close} + 1")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endwhile()
  if("PID" IN_LIST found OR "TIME" IN_LIST found)
    set(${cached} FALSE PARENT_SCOPE)
  else()
    set(${cached} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The first bytes of `file`, in hex.
function(launcher_file_signature file bytes out)
  file(READ "${file}" signature LIMIT ${bytes} HEX)
  set(${out} "${signature}" PARENT_SCOPE)
endfunction()

# Refuses at configure time what would make a broken launcher.
function(launcher_check_identity target)
  if(NOT arg_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "${target}: VERSION '${arg_VERSION}' is not four numbers, such as 1.1.4.0")
  endif()
  foreach(part 1 2 3 4)
    if(CMAKE_MATCH_${part} GREATER 65535)
      message(FATAL_ERROR "${target}: VERSION '${arg_VERSION}': each number is at most 65535")
    endif()
  endforeach()
  if(NOT EXISTS "${arg_ICON}")
    message(FATAL_ERROR "${target}: ICON '${arg_ICON}' does not exist")
  endif()
  launcher_file_signature("${arg_ICON}" 8 icon)
  if(NOT icon MATCHES "^00000100" AND NOT icon STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${target}: ICON '${arg_ICON}' is neither an icon (.ico) nor a PNG")
  endif()
  if(NOT arg_SPLASH STREQUAL "NONE")
    if(NOT EXISTS "${arg_SPLASH}")
      message(FATAL_ERROR "${target}: SPLASH '${arg_SPLASH}' does not exist")
    endif()
    file(SIZE "${arg_SPLASH}" splash_size)
    launcher_file_signature("${arg_SPLASH}" 8 splash)
    if(splash_size GREATER 0 AND NOT splash STREQUAL "89504e470d0a1a0a")
      message(FATAL_ERROR "${target}: SPLASH '${arg_SPLASH}' is not a PNG")
    endif()
  endif()
endfunction()

# For a C++ wide string literal and for a resource script's string.
function(launcher_escape text cpp_out rc_out)
  string(REPLACE "\\" "\\\\" cpp "${text}")
  string(REPLACE "\"" "\\\"" cpp "${cpp}")
  string(REPLACE "\"" "\"\"" rc "${text}")
  set(${cpp_out} "${cpp}" PARENT_SCOPE)
  set(${rc_out} "${rc}" PARENT_SCOPE)
endfunction()

# The steps of add_launcher_executable, in its scope (macros): each reads
# the arg_ values and sets what the next needs.

# The file's names are the target's own unless given; the rest is the build's.
macro(launcher_resolve_identity target)
  foreach(name IN LISTS launcher_identity_names)
    if(NOT DEFINED arg_${name} AND NOT name MATCHES "^(OUTPUT_NAME|ORIGINAL_FILENAME)$")
      set(arg_${name} "${QUILLARK_${name}}")
    endif()
  endforeach()
  if(NOT arg_OUTPUT_NAME)
    set(arg_OUTPUT_NAME "${target}")
  endif()
  if(NOT arg_ORIGINAL_FILENAME)
    set(arg_ORIGINAL_FILENAME "${arg_OUTPUT_NAME}.exe")
  endif()
  launcher_check_identity(${target})
  launcher_check_template(${target} "${arg_TARGET_TEMPLATE}" cached)
endmacro()

# LAUNCHER_DATA: the RCDATA lines for 27, 28 and, in cached mode, 29 (the
# payload's identity, so that a start never hashes the payload itself).
macro(launcher_data_resources target)
  set(LAUNCHER_DATA "")
  set(data_files "")
  set(data_resources "27=${arg_PAYLOAD}" "28=${arg_SPLASH}")
  if(cached)
    set(payload_identity "${generated}/payload_identity.txt")
    add_custom_command(OUTPUT "${payload_identity}"
      COMMAND "${QUILLARK_PACKER}" identity "${arg_PAYLOAD}" -o "${payload_identity}"
      DEPENDS "${QUILLARK_PACKER}" "${arg_PAYLOAD}"
      COMMENT "The payload's identity for ${target}"
      VERBATIM)
    list(APPEND data_resources "29=${payload_identity}")
  endif()
  foreach(resource IN LISTS data_resources)
    string(SUBSTRING "${resource}" 0 2 id)
    string(SUBSTRING "${resource}" 3 -1 file)
    if(NOT file STREQUAL "NONE")
      string(APPEND LAUNCHER_DATA "${id} RCDATA \"${file}\"\n")
      list(APPEND data_files "${file}")
    endif()
  endforeach()
endmacro()

# LAUNCHER_ICON: as given, or drawn from a PNG in the six sizes from 256 down.
macro(launcher_icon target)
  launcher_file_signature("${arg_ICON}" 4 icon)
  if(icon MATCHES "^00000100")
    set(LAUNCHER_ICON "${arg_ICON}")
  else()
    set(LAUNCHER_ICON "${generated}/icon.ico")
    add_custom_command(OUTPUT "${LAUNCHER_ICON}"
      COMMAND convert "${arg_ICON}" -background none -define icon:auto-resize=256,128,64,48,32,16 "${LAUNCHER_ICON}"
      DEPENDS "${arg_ICON}"
      COMMENT "Drawing the icon sizes of ${target} from ${arg_ICON}"
      VERBATIM)
  endif()
endmacro()

# The identity's texts as the resource script, the manifest and the
# launcher's own definitions spell them.
macro(launcher_identity_texts)
  string(REPLACE "." "," LAUNCHER_VERSION_COMMAS "${arg_VERSION}")
  set(LAUNCHER_VERSION "${arg_VERSION}")
  # {VERSION} drops a fourth number of 0: "1.1.4.0" expands to "1.1.4".
  string(REGEX REPLACE "\\.0$" "" LAUNCHER_TEMPLATE_VERSION "${arg_VERSION}")
  launcher_escape("${arg_TARGET_TEMPLATE}" LAUNCHER_TARGET_TEMPLATE_WIDE unused)
  if(cached)
    set(LAUNCHER_CACHED_MODE true)
  else()
    set(LAUNCHER_CACHED_MODE false)
  endif()
  launcher_escape("${arg_COMPANY}" LAUNCHER_COMPANY_WIDE LAUNCHER_COMPANY)
  launcher_escape("${arg_PRODUCT_NAME}" LAUNCHER_PRODUCT_WIDE LAUNCHER_PRODUCT_NAME)
  launcher_escape("${arg_DESCRIPTION}" unused LAUNCHER_DESCRIPTION)
  launcher_escape("${arg_ORIGINAL_FILENAME}" unused LAUNCHER_ORIGINAL_FILENAME)
  launcher_escape("${arg_OUTPUT_NAME}" unused LAUNCHER_INTERNAL_NAME)
  set(LAUNCHER_COPYRIGHT_LINE "")
  if(arg_COPYRIGHT)
    launcher_escape("${arg_COPYRIGHT}" unused copyright)
    set(LAUNCHER_COPYRIGHT_LINE "      VALUE \"LegalCopyright\", \"${copyright}\"\n")
  endif()
  string(REPLACE "&" "&amp;" LAUNCHER_MANIFEST_NAME "${arg_MANIFEST_NAME}")
  string(REPLACE "&" "&amp;" manifest_description "${arg_DESCRIPTION}")
  string(REPLACE "<" "&lt;" manifest_description "${manifest_description}")
endmacro()

# The manifest, the resource script and the identity's definitions.
macro(launcher_generate_sources)
  set(description_for_rc "${LAUNCHER_DESCRIPTION}")
  set(LAUNCHER_DESCRIPTION "${manifest_description}")
  set(LAUNCHER_MANIFEST "${generated}/launcher.manifest")
  configure_file("${resources}/launcher.manifest.in" "${LAUNCHER_MANIFEST}" @ONLY)
  set(LAUNCHER_DESCRIPTION "${description_for_rc}")
  set(rc "${generated}/launcher.rc")
  configure_file("${resources}/launcher.rc.in" "${rc}" @ONLY)
  configure_file("${resources}/launcher_identity.cpp.in" "${generated}/launcher_identity.cpp" @ONLY)
  set_source_files_properties("${rc}" PROPERTIES
    OBJECT_DEPENDS "${data_files};${LAUNCHER_ICON};${LAUNCHER_MANIFEST}")
endmacro()

# Sections aligned in the file as in memory, so that Wine maps the image,
# payload included, straight from the file instead of copying it into
# private memory at start-up.
macro(launcher_link target)
  add_executable(${target} WIN32 "${rc}" "${generated}/launcher_identity.cpp")
  target_link_libraries(${target} PRIVATE launcher_entry launcher_core)
  target_link_options(${target} PRIVATE -municode -s -Wl,--file-alignment,4096)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${arg_OUTPUT_NAME}")
endmacro()

function(add_launcher_executable target)
  cmake_parse_arguments(arg "" "PAYLOAD;SPLASH;${launcher_identity_names}" "" ${ARGN})
  if(NOT arg_PAYLOAD OR NOT arg_SPLASH)
    message(FATAL_ERROR "add_launcher_executable(${target}) needs PAYLOAD and SPLASH")
  endif()
  get_filename_component(resources "${QUILLARK_RESOURCES_DIR}" ABSOLUTE)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_identity")
  file(MAKE_DIRECTORY "${generated}")

  launcher_resolve_identity(${target})
  launcher_data_resources(${target})
  launcher_icon(${target})
  launcher_identity_texts()
  launcher_generate_sources()
  launcher_link(${target})
endfunction()

function(add_packed_launcher target)
  cmake_parse_arguments(arg "" "APP_DIR;MAIN;SPLASH;${launcher_identity_names}" "PACK_OPTIONS;DEPENDS" ${ARGN})
  foreach(required APP_DIR MAIN)
    if(NOT arg_${required})
      message(FATAL_ERROR "add_packed_launcher(${target}) needs ${required}")
    endif()
  endforeach()
  if(NOT arg_SPLASH)
    set(arg_SPLASH "${QUILLARK_SPLASH}")
  endif()
  if(NOT QUILLARK_PACKER)
    message(FATAL_ERROR "add_packed_launcher(${target}): QUILLARK_PACKER is not set")
  endif()
  # A folder made by the build (DEPENDS) has its files only later.
  if(NOT arg_DEPENDS AND NOT EXISTS "${arg_APP_DIR}/${arg_MAIN}")
    message(FATAL_ERROR "${target}: the main executable '${arg_MAIN}' is not in '${arg_APP_DIR}'")
  endif()

  set(payload "${CMAKE_CURRENT_BINARY_DIR}/${target}_payload.bin")
  file(GLOB_RECURSE app_files CONFIGURE_DEPENDS "${arg_APP_DIR}/*")
  add_custom_command(OUTPUT "${payload}"
    COMMAND "${QUILLARK_PACKER}" pack "${arg_APP_DIR}" "${arg_MAIN}" -o "${payload}" --force --quiet ${arg_PACK_OPTIONS}
    DEPENDS "${QUILLARK_PACKER}" ${app_files} ${arg_DEPENDS}
    COMMENT "Packing ${arg_APP_DIR} for ${target}"
    VERBATIM)
  add_custom_target(${target}_payload DEPENDS "${payload}")

  set(identity "")
  foreach(name IN LISTS launcher_identity_names)
    if(DEFINED arg_${name})
      list(APPEND identity ${name} "${arg_${name}}")
    endif()
  endforeach()
  add_launcher_executable(${target} PAYLOAD "${payload}" SPLASH "${arg_SPLASH}" ${identity})
  add_dependencies(${target} ${target}_payload)
endfunction()
