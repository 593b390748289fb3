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
