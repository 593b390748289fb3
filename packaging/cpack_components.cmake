# Read by CPack once per generator: the Linux packer goes into the .tar.gz
# and the .deb (below /usr), the Windows packer into the .zip (at its top).
# The archives unpack into a folder of their own name.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL windows)
  set(CPACK_PACKAGE_FILE_NAME "payload-packer-${CPACK_PACKAGE_VERSION}-windows-x86_64")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL linux)
  set(CPACK_PACKAGE_FILE_NAME "payload-packer-${CPACK_PACKAGE_VERSION}-linux-x86_64")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_COMPONENTS_ALL linux)
endif()

# Every entry's time is SOURCE_DATE_EPOCH (CPack's generators and
# normalize_packages.cmake read it from the environment): the one the
# build-environment record names, unless the environment sets another.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  file(STRINGS "${CPACK_QUILLARK_BUILD_RECORD}" epoch_line REGEX "^Source-Date-Epoch: [0-9]+")
  string(REGEX REPLACE "^Source-Date-Epoch: ([0-9]+).*" "\\1" epoch "${epoch_line}")
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${CPACK_QUILLARK_BUILD_RECORD} names no Source-Date-Epoch: build the project first")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
