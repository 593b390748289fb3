# The release: what a team downloads to make launchers without this build.
#   payload-packer-<version>-linux-x86_64.tar.gz   the static Linux packer, its man page, the CMake package
#   payload-packer_<version>_amd64.deb             the same, installed below /usr
#   payload-packer-<version>-windows-x86_64.zip    payload-packer.exe
#   payload-packer-<version>-source.tar.gz         the sources, and the Debian source packages owed
# each binary one with the README's part for users, the licence and the
# third-party licences that static linking obliges us to ship. `cmake
# --build build --target package` makes all four.
# `--target package` packs what the last build made (the build-environment
# record included, which the build writes): neither it nor CPack's own
# install step builds anything, so that CPack can also run on a finished
# build (the release tests do) without touching it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)

set(release_dir "${CMAKE_BINARY_DIR}/release")
set(windows_packer "${CMAKE_BINARY_DIR}/windows/payload-packer.exe")

# The README's parts for users, each a whole section, without what holds
# only in this source tree (between "<!-- in-tree -->" and
# "<!-- /in-tree -->"): the packages' documentation stands alone.
file(READ "${CMAKE_SOURCE_DIR}/README.md" readme)
set(user_readme "# payload-packer ${PROJECT_VERSION}\n")
foreach(section "Building a launcher for your application" "For the application's developers"
                "Two modes: a folder per run, or one per version" "What the launcher guarantees" "Exit statuses")
  string(FIND "${readme}" "\n## ${section}\n" section_start)
  if(section_start EQUAL -1)
    message(FATAL_ERROR "README.md has no section \"${section}\" for the release")
  endif()
  math(EXPR section_start "${section_start} + 1")
  string(SUBSTRING "${readme}" ${section_start} -1 part)
  string(FIND "${part}" "\n## " section_end)
  string(SUBSTRING "${part}" 0 ${section_end} part)
  string(APPEND user_readme "\n${part}\n")
endforeach()
while(TRUE)
  string(FIND "${user_readme}" "<!-- in-tree -->" cut_start)
  string(FIND "${user_readme}" "<!-- /in-tree -->\n" cut_end)
  if(cut_start EQUAL -1 OR cut_end LESS cut_start)
    break()
  endif()
  string(SUBSTRING "${user_readme}" 0 ${cut_start} before)
  math(EXPR cut_end "${cut_end} + 18")
  string(SUBSTRING "${user_readme}" ${cut_end} -1 after)
  set(user_readme "${before}${after}")
endwhile()
file(WRITE "${release_dir}/README.md" "${user_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/README.md")

# The man page, from the packer's own help, whenever the packer changes.
add_custom_command(OUTPUT "${release_dir}/payload-packer.1"
  COMMAND "${CMAKE_SOURCE_DIR}/packaging/man_page.sh" $<TARGET_FILE:payload-packer> "${release_dir}/payload-packer.1"
  DEPENDS payload-packer "${CMAKE_SOURCE_DIR}/packaging/man_page.sh"
  VERBATIM)
# Compressed as Debian wants them (gzip -n: no name or time, the same bytes).
add_custom_command(OUTPUT "${release_dir}/payload-packer.1.gz"
  COMMAND gzip -9nfk "${release_dir}/payload-packer.1"
  DEPENDS "${release_dir}/payload-packer.1"
  VERBATIM)
add_custom_command(OUTPUT "${release_dir}/changelog.gz"
  COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_SOURCE_DIR}/packaging/debian/changelog" "${release_dir}/changelog"
  COMMAND gzip -9nf "${release_dir}/changelog"
  DEPENDS "${CMAKE_SOURCE_DIR}/packaging/debian/changelog"
  VERBATIM)
add_custom_target(man_page ALL DEPENDS "${release_dir}/payload-packer.1.gz" "${release_dir}/changelog.gz")

# The Debian copyright file, machine-readable, with the licence's own text.
file(READ "${CMAKE_SOURCE_DIR}/LICENSE" licence)
string(FIND "${licence}" "Permission is hereby granted" licence_start)
string(SUBSTRING "${licence}" ${licence_start} -1 licence)
string(STRIP "${licence}" licence)
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " LICENSE_TEXT " ${licence}")
configure_file("${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in" "${release_dir}/copyright" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/LICENSE")

# The CMake package, which finds the packer relative to its own place in
# the install layout (the library folder may be lib or lib/<multiarch>).
include("${CMAKE_SOURCE_DIR}/packaging/package_config.cmake")
set(package_config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/PayloadPacker")
write_package_config("${CMAKE_SOURCE_DIR}" "${release_dir}" "${CMAKE_INSTALL_LIBDIR}" "${CMAKE_INSTALL_BINDIR}"
                     "${PROJECT_VERSION}")

# Third-party licences, from the Debian packages and sources the packers are
# built from: what each links statically.
set(linux_licences
  "zstd=${ZSTD_SOURCE_DIR}/LICENSE"
  "expat=${EXPAT_SOURCE_DIR}/expat/COPYING"
  "fmt=/usr/share/doc/libfmt-dev/copyright"
  "CLI11=/usr/share/doc/libcli11-dev/copyright"
  "stb=/usr/share/doc/libstb-dev/copyright"
  "nlohmann-json=/usr/share/doc/nlohmann-json3-dev/copyright"
  "OpenSSL=/usr/share/doc/libssl-dev/copyright"
  "glibc=/usr/share/doc/libc6/copyright"
  "glibc-LGPL-2.1=/usr/share/common-licenses/LGPL-2.1"
  "libstdc++=/usr/share/doc/libstdc++-12-dev/copyright"
  "libgcc=/usr/share/doc/libgcc-s1/copyright")
set(windows_licences
  "zstd=${ZSTD_SOURCE_DIR}/LICENSE"
  "expat=${EXPAT_SOURCE_DIR}/expat/COPYING"
  "fmt=/usr/share/doc/libfmt-dev/copyright"
  "CLI11=/usr/share/doc/libcli11-dev/copyright"
  "stb=/usr/share/doc/libstb-dev/copyright"
  "nlohmann-json=/usr/share/doc/nlohmann-json3-dev/copyright"
  "mingw-w64=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
  "gcc-runtime-and-winpthreads=/usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright"
  "gcc-mingw-w64=/usr/share/doc/gcc-mingw-w64-base/copyright")
function(install_licences component destination)
  foreach(entry IN LISTS ARGN)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    install(FILES "${file}" DESTINATION "${destination}" RENAME "${name}.txt" COMPONENT ${component})
  endforeach()
endfunction()
# What each licence owes, with the exact Debian versions the packers are
# built from (read from this machine's package database at configure time).
function(debian_version package out)
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" ${package} OUTPUT_VARIABLE version
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR version STREQUAL "")
    set(version "(not installed here)")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()
foreach(package libc6-dev libgcc-12-dev libstdc++-12-dev libssl-dev libfmt-dev libcli11-dev libstb-dev mingw-w64-x86-64-dev
                g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix-runtime nlohmann-json3-dev)
  debian_version(${package} version_${package})
endforeach()
# The compiled source packages' versions, from their own changelogs (the
# set-up's trees, or trees unpacked by hand from the source archive).
foreach(entry zstd=${ZSTD_SOURCE_DIR} expat=${EXPAT_SOURCE_DIR})
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 short)
  list(GET entry 1 tree)
  execute_process(COMMAND dpkg-parsechangelog -l "${tree}/debian/changelog" -S Version
                  OUTPUT_VARIABLE version_${short} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR version_${short} STREQUAL "")
    set(version_${short} "(unknown)")
  else()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tree}/debian/changelog")
  endif()
endforeach()
set(zstd_source "libzstd_${version_zstd}")
set(expat_source "expat_${version_expat}")
# An upgrade of any Debian package configures again, so that the versions
# named here are always the ones linked.
if(EXISTS /var/lib/dpkg/status)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS /var/lib/dpkg/status)
endif()
file(WRITE "${release_dir}/THIRD-PARTY.txt"
  "payload-packer links these libraries statically. Their licences are in third-party/\n"
  "beside this file; the versions are Debian 12's, as the release was built.\n"
  "\n"
  "The Linux packer (bin/payload-packer)\n"
  "- GNU C library, glibc ${version_libc6-dev}: LGPL 2.1 or later. It owes the library's\n"
  "  complete source and the means to relink the packer with a changed library: both are\n"
  "  in payload-packer-${PROJECT_VERSION}-source.tar.gz (Debian's source package of glibc at\n"
  "  this version, and this project's sources with the steps that rebuild the packer).\n"
  "- libstdc++ and libgcc, GCC ${version_libstdc++-12-dev}: GPL 3 with the GCC Runtime Library\n"
  "  Exception, which owes no source for a program compiled with GCC.\n"
  "- OpenSSL ${version_libssl-dev}: Apache License 2.0; owes its licence and notices, no source.\n"
  "- zstd (${zstd_source}): BSD; owes its licence. Its source package is in the source\n"
  "  archive too, since the build compiles it.\n"
  "- expat (${expat_source}): MIT; owes its licence. Compiled from its source package, which\n"
  "  the source archive holds too; it reads a team's manifest.\n"
  "- fmt ${version_libfmt-dev} (MIT), CLI11 ${version_libcli11-dev} (BSD 3-clause), stb\n"
  "  ${version_libstb-dev} (MIT or public domain), nlohmann-json ${version_nlohmann-json3-dev} (MIT):\n"
  "  each owes its licence, no source.\n"
  "\n"
  "The Windows packer (payload-packer.exe)\n"
  "- mingw-w64 runtime ${version_mingw-w64-x86-64-dev} and winpthreads: their licences (ZPL,\n"
  "  MIT, public domain); no source.\n"
  "- GCC's runtime for mingw-w64 ${version_gcc-mingw-w64-x86-64-posix-runtime}: GPL 3 with the GCC\n"
  "  Runtime Library Exception; no source.\n"
  "- zstd, expat, fmt, CLI11, stb and nlohmann-json as above.\n"
  "\n"
  "payload-packer.cdx.json beside this file lists the same as a CycloneDX bill of materials.\n")

# The packer's own bill of materials (CycloneDX 1.5): every library that
# each packer and the launcher template link, at the exact Debian versions
# (the build-environment record names the same), with their licences; its
# serial number follows from those versions.
foreach(entry glibc=libc6-dev=glibc libgcc=libgcc-12-dev=gcc-12 libstdcxx=libstdc++-12-dev=gcc-12 openssl=libssl-dev=openssl
              fmt=libfmt-dev=fmtlib cli11=libcli11-dev=cli11 stb=libstb-dev=libstb
              nlohmann=nlohmann-json3-dev=nlohmann-json3 mingw=mingw-w64-x86-64-dev=mingw-w64
              gcc_mingw=g++-mingw-w64-x86-64-posix=gcc-mingw-w64 zstd=zstd=libzstd
              expat=expat=expat)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 short)
  list(GET entry 1 package)
  list(GET entry 2 source_package)
  set(v_${short} "${version_${package}}")
  string(REPLACE "+" "%2B" encoded "${v_${short}}")  # a package URL's version is percent-encoded
  set(purl_${short} "pkg:deb/debian/${source_package}@${encoded}?arch=source")
  string(APPEND sbom_versions "${short}=${v_${short}};")
endforeach()
string(SHA256 sbom_hash "payload-packer ${PROJECT_VERSION};${sbom_versions}")
string(SUBSTRING "${sbom_hash}" 0 32 sbom_hex)
string(REGEX REPLACE "^(........)(....).(...).(...)(............)$" "\\1-\\2-5\\3-8\\4-\\5" PACKER_SBOM_UUID
       "${sbom_hex}")
configure_file("${CMAKE_SOURCE_DIR}/packaging/payload-packer.cdx.json.in" "${release_dir}/libraries.cdx.json" @ONLY)
# With the SHA-256 of each binary the packages ship, on every build (the
# Windows side is built on every build too); the copy beside the packages
# adds the archives' (release_sbom.cmake).
add_custom_target(release_sbom ALL
  COMMAND "${CMAKE_COMMAND}" -DIN=${release_dir}/libraries.cdx.json -DOUT=${release_dir}/payload-packer.cdx.json
          -DLINUX_PACKER=$<TARGET_FILE:payload-packer> -DWINDOWS_PACKER=${windows_packer}
          -DTEMPLATE=${QUILLARK_LAUNCHER_TEMPLATE} -P "${CMAKE_SOURCE_DIR}/packaging/release_sbom.cmake"
  BYPRODUCTS "${release_dir}/payload-packer.cdx.json"
  VERBATIM)
add_dependencies(release_sbom payload-packer windows launcher_template)

# The build-environment record, payload-packer.buildinfo: the revision and
# state of the tree, SOURCE_DATE_EPOCH, the compilers and every Debian
# package whose bytes reach the binaries. Written on every build (it takes
# a moment), replaced only when it changes; the packages' entry times and
# the source archive's commit are read from it.
file(STRINGS "${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake" windows_compilers
     REGEX "^set\\(CMAKE_(C|CXX)_COMPILER ")
string(REGEX REPLACE ".*CMAKE_C_COMPILER ([^)]+)\\).*" "\\1" windows_cc "${windows_compilers}")
string(REGEX REPLACE ".*CMAKE_CXX_COMPILER ([^)]+)\\).*" "\\1" windows_cxx "${windows_compilers}")
set(build_record "${release_dir}/payload-packer.buildinfo")
add_custom_target(build_record ALL
  COMMAND "${CMAKE_SOURCE_DIR}/packaging/build_record.sh" "${build_record}" "${CMAKE_SOURCE_DIR}" "${PROJECT_VERSION}"
          "${ZSTD_SOURCE_DIR}" "${EXPAT_SOURCE_DIR}" "${CMAKE_C_COMPILER}" "${CMAKE_CXX_COMPILER}" "${windows_cc}" "${windows_cxx}"
  BYPRODUCTS "${build_record}"
  COMMENT "The build-environment record"
  VERBATIM)

# Linux: the static packer and what goes with it.
set(doc_dir "${CMAKE_INSTALL_DATADIR}/doc/payload-packer")
install(PROGRAMS $<TARGET_FILE:payload-packer> DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT linux)
install(FILES "${release_dir}/payload-packer.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT linux)
install(FILES "${release_dir}/PayloadPackerConfig.cmake" "${release_dir}/PayloadPackerConfigVersion.cmake"
              "${CMAKE_SOURCE_DIR}/cmake/launcher.cmake"
        DESTINATION "${package_config_dir}" COMPONENT linux)
install(FILES "${release_dir}/README.md" "${CMAKE_SOURCE_DIR}/LICENSE" "${release_dir}/THIRD-PARTY.txt"
              "${release_dir}/copyright" "${release_dir}/changelog.gz" "${release_dir}/payload-packer.cdx.json"
              "${build_record}"
        DESTINATION "${doc_dir}" COMPONENT linux)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME payload-packer COMPONENT linux)
install_licences(linux "${doc_dir}/third-party" ${linux_licences})

# Windows: the packer for Windows, at the archive's top.
install(PROGRAMS "${windows_packer}" DESTINATION . COMPONENT windows)
install(FILES "${release_dir}/README.md" "${CMAKE_SOURCE_DIR}/LICENSE" "${release_dir}/THIRD-PARTY.txt"
              "${release_dir}/payload-packer.cdx.json" "${build_record}"
        DESTINATION . COMPONENT windows)
install_licences(windows third-party ${windows_licences})

set(CPACK_PACKAGE_NAME payload-packer)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the Quillark launcher developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "makes single-file Windows launchers that carry a whole application")
set(CPACK_PACKAGE_CONTACT "Quillark launcher developers <launcher-dev@korvanta.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_COMPONENT_LINUX_DESCRIPTION
    "payload-packer packs a Windows application folder into one executable that\n"
    "unpacks it when started, runs its main program and cleans up after it. It\n"
    "runs on Linux, with no Windows compiler and no Wine, and checks, lists and\n"
    "extracts the payloads and launchers it makes.")
string(REPLACE ";" "" CPACK_COMPONENT_LINUX_DESCRIPTION "${CPACK_COMPONENT_LINUX_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "TGZ;DEB;ZIP")
set(CPACK_OUTPUT_FILE_PREFIX packages)  # below the build folder, or below cpack -B
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_ARCHIVE_LINUX_FILE_NAME "payload-packer-${PROJECT_VERSION}-linux-x86_64")
set(CPACK_ARCHIVE_WINDOWS_FILE_NAME "payload-packer-${PROJECT_VERSION}-windows-x86_64")
set(CPACK_DEBIAN_LINUX_PACKAGE_NAME payload-packer)
set(CPACK_DEBIAN_LINUX_FILE_NAME "payload-packer_${PROJECT_VERSION}_amd64.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")  # static: it needs nothing
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Which component each generator packs: the Linux one into the .tar.gz and
# the .deb, the Windows one into the .zip.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/packaging/cpack_components.cmake")
# The fourth archive, the sources (this project's and the Debian source
# packages the static packer owes), made beside the .tar.gz.
set(CPACK_QUILLARK_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
set(CPACK_QUILLARK_SETUP_DIR "${QUILLARK_SETUP_DIR}")
set(CPACK_QUILLARK_RELEASE_DIR "${release_dir}")
set(CPACK_QUILLARK_BUILD_RECORD "${build_record}")
# The same bytes from every packing of one build: each package rewritten
# with sorted entries, root's, at SOURCE_DATE_EPOCH and with fixed modes,
# before the bill of materials beside the packages takes its digest.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/packaging/normalize_packages.cmake"
                             "${CMAKE_SOURCE_DIR}/packaging/source_archive.cmake"
                             "${CMAKE_SOURCE_DIR}/packaging/release_sbom.cmake")
include(CPack)
cpack_add_component(linux DISPLAY_NAME "payload-packer for Linux")
cpack_add_component(windows DISPLAY_NAME "payload-packer for Windows")
