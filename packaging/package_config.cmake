# The CMake package's two files for a given install layout: the config,
# which finds the packer relative to its own place (the library folder may
# be lib or lib/<multiarch>), and its version file. The release uses the
# build's layout; `cmake -P` runs it for another (the release test does):
#   cmake -DOUT=<folder> -DLIBDIR=lib/x86_64-linux-gnu -DBINDIR=bin -DVERSION=1.1.4 -DSOURCE=<tree> -P package_config.cmake
include(CMakePackageConfigHelpers)

function(write_package_config source out libdir bindir version)
  set(CMAKE_INSTALL_BINDIR "${bindir}")
  configure_package_config_file("${source}/packaging/PayloadPackerConfig.cmake.in" "${out}/PayloadPackerConfig.cmake"
                                INSTALL_DESTINATION "${libdir}/cmake/PayloadPacker" PATH_VARS CMAKE_INSTALL_BINDIR
                                INSTALL_PREFIX "/")
  write_basic_package_version_file("${out}/PayloadPackerConfigVersion.cmake" VERSION ${version}
                                   COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  write_package_config("${SOURCE}" "${OUT}" "${LIBDIR}" "${BINDIR}" "${VERSION}")
endif()
