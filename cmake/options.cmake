# The build's options, declared once for both sides. The host side forwards
# every name in QUILLARK_FORWARDED_OPTIONS to the Windows side.
set(QUILLARK_SETUP_DIR "${CMAKE_SOURCE_DIR}/.setup" CACHE PATH
    "what scripts/setup.sh fetched and made (the zstd sources, the Wine prefix); shared by every build folder")
set(ZSTD_SOURCE_DIR "${QUILLARK_SETUP_DIR}/zstd" CACHE PATH "unpacked libzstd source package")
set(QUILLARK_WINEPREFIX "${QUILLARK_SETUP_DIR}/wineprefix" CACHE PATH "the Wine prefix the tests run in")
option(QUILLARK_TESTS "build the tests too" ON)

# What quillark.exe carries: an application folder and its main executable
# (relative to the folder), a splash PNG, and options for the packer.
set(QUILLARK_APP_DIR "" CACHE PATH "application folder to pack into quillark.exe (empty: the demo editor)")
set(QUILLARK_APP_MAIN "" CACHE STRING "the main executable, relative to QUILLARK_APP_DIR")
set(QUILLARK_SPLASH "${CMAKE_SOURCE_DIR}/resources/splash.png" CACHE FILEPATH "splash image (resource 28)")
set(QUILLARK_PACK_OPTIONS "" CACHE STRING "extra packer options, e.g. --level=22")

set(QUILLARK_FORWARDED_OPTIONS
    QUILLARK_SETUP_DIR ZSTD_SOURCE_DIR QUILLARK_WINEPREFIX QUILLARK_TESTS
    QUILLARK_APP_DIR QUILLARK_APP_MAIN QUILLARK_SPLASH QUILLARK_PACK_OPTIONS)

# The product's identity: the version block, the manifest, the icon and the
# path templates' {COMPANY}, {PRODUCT} and {VERSION} all take these values.
# add_packed_launcher() takes the same names as arguments.
set(QUILLARK_PRODUCT_NAME "Quillark" CACHE STRING "product name")
set(QUILLARK_COMPANY "Korvanta" CACHE STRING "company")
set(QUILLARK_VERSION "1.1.4.0" CACHE STRING "version, four numbers")
set(QUILLARK_DESCRIPTION "A Novel Editor with AI capabilities" CACHE STRING "file description")
set(QUILLARK_COPYRIGHT "" CACHE STRING "copyright notice (empty: none)")
set(QUILLARK_OUTPUT_NAME "quillark" CACHE STRING "the launcher's file name, without .exe")
set(QUILLARK_ORIGINAL_FILENAME "" CACHE STRING "the version block's original file name (empty: the output name and .exe)")
set(QUILLARK_ICON "${CMAKE_SOURCE_DIR}/resources/quillark.ico" CACHE FILEPATH
    "icon: an .ico with several sizes, or a PNG from which the build draws them")
set(QUILLARK_MANIFEST_NAME "Korvanta.Quillark" CACHE STRING "the manifest's assembly identity name")

list(APPEND QUILLARK_FORWARDED_OPTIONS
     QUILLARK_PRODUCT_NAME QUILLARK_COMPANY QUILLARK_VERSION QUILLARK_DESCRIPTION QUILLARK_COPYRIGHT
     QUILLARK_OUTPUT_NAME QUILLARK_ORIGINAL_FILENAME QUILLARK_ICON QUILLARK_MANIFEST_NAME)

# Where a launcher unpacks. The default makes a fresh folder per run, removed
# at the end; a template without {PID} and {TIME}, such as
# "{CACHE_DIR}\{COMPANY}\{PRODUCT}\{VERSION}", is cached mode: one folder per
# version, unpacked once and used by every later start.
set(QUILLARK_TARGET_TEMPLATE "{TEMP}\\onefile_{PID}_{TIME}" CACHE STRING "the target folder's path template")
list(APPEND QUILLARK_FORWARDED_OPTIONS QUILLARK_TARGET_TEMPLATE)
