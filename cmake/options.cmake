# The build's options, declared once for both sides: quillark_option()
# declares one and puts it on QUILLARK_FORWARDED_OPTIONS, the list the host
# side hands to the Windows side.
set(QUILLARK_FORWARDED_OPTIONS "")
function(quillark_option name type default doc)
  set(${name} "${default}" CACHE ${type} "${doc}")
  set(QUILLARK_FORWARDED_OPTIONS ${QUILLARK_FORWARDED_OPTIONS} ${name} PARENT_SCOPE)
endfunction()

quillark_option(QUILLARK_SETUP_DIR PATH "${CMAKE_SOURCE_DIR}/.setup"
  "what scripts/setup.sh fetched and made (the zstd and expat sources, the Wine prefix); shared by every build folder")
quillark_option(ZSTD_SOURCE_DIR PATH "${QUILLARK_SETUP_DIR}/zstd" "unpacked libzstd source package")
quillark_option(EXPAT_SOURCE_DIR PATH "${QUILLARK_SETUP_DIR}/expat" "unpacked expat source package")
quillark_option(QUILLARK_WINEPREFIX PATH "${QUILLARK_SETUP_DIR}/wineprefix" "the Wine prefix the tests run in")
quillark_option(QUILLARK_TESTS BOOL ON "build the tests too")

# What quillark.exe carries: an application folder and its main executable
# (relative to the folder), a splash PNG (or NONE: a string, so that CMake
# does not make it a path), and options for the packer.
quillark_option(QUILLARK_APP_DIR PATH "" "application folder to pack into quillark.exe (empty: the demo editor)")
quillark_option(QUILLARK_APP_MAIN STRING "" "the main executable, relative to QUILLARK_APP_DIR")
quillark_option(QUILLARK_SPLASH STRING "${CMAKE_SOURCE_DIR}/resources/splash.png" "splash image (resource 28), or NONE")
quillark_option(QUILLARK_PACK_OPTIONS STRING "" "extra packer options, e.g. --level=22")

# The product's identity: the version block, the manifest, the icon and the
# path templates' {COMPANY}, {PRODUCT} and {VERSION} all take these values.
# add_packed_launcher() takes the same names as arguments.
quillark_option(QUILLARK_PRODUCT_NAME STRING "Quillark" "product name")
quillark_option(QUILLARK_COMPANY STRING "Korvanta" "company")
quillark_option(QUILLARK_VERSION STRING "1.1.4.0" "version: one to four numbers, each at most 65535")
quillark_option(QUILLARK_DESCRIPTION STRING "A Novel Editor with AI capabilities" "file description")
quillark_option(QUILLARK_COPYRIGHT STRING "" "copyright notice (empty: none)")
quillark_option(QUILLARK_OUTPUT_NAME STRING "quillark" "the launcher's file name, without .exe")
quillark_option(QUILLARK_ORIGINAL_FILENAME STRING ""
  "the version block's original file name (empty: the output name and .exe)")
quillark_option(QUILLARK_ICON FILEPATH "${CMAKE_SOURCE_DIR}/resources/quillark.ico"
  "icon: an .ico with several sizes, or a PNG from which the build draws them")
quillark_option(QUILLARK_MANIFEST_NAME STRING "Korvanta.Quillark" "the manifest's assembly identity name")

# Where a launcher unpacks. The default makes a fresh folder per run, removed
# at the end; a template without {PID} and {TIME}, such as
# "{CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}", is cached mode: one folder per
# version, unpacked once and used by every later start.
quillark_option(QUILLARK_TARGET_TEMPLATE STRING "{TEMP}\\onefile_{PID}_{TIME}" "the target folder's path template")
