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
