# expat compiled from Debian's expat source package, which the set-up script
# unpacks into EXPAT_SOURCE_DIR: the XML reader with which both packers
# check a team's manifest, from the same sources on either system.
if(TARGET expat_reader)
  return()
endif()
set(expat_lib "${EXPAT_SOURCE_DIR}/expat/lib")
if(NOT EXISTS "${expat_lib}/expat.h")
  message(FATAL_ERROR "EXPAT_SOURCE_DIR='${EXPAT_SOURCE_DIR}' holds no expat sources; run scripts/setup.sh")
endif()

# What expat's own configure step writes on either system, in the
# configuration upstream and Debian build and test (document types and
# namespaces compiled in; the manifest check refuses a document type through
# the parser's API, not by leaving the feature out): both are little-endian;
# Linux has getrandom() and /dev/urandom, Windows rand_s (expat's default there).
set(expat_config "${CMAKE_BINARY_DIR}/expat_config")
file(WRITE "${expat_config}/expat_config.h.new" [[
#ifndef EXPAT_CONFIG_H
#define EXPAT_CONFIG_H 1
#define BYTEORDER 1234
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define STDC_HEADERS 1
#define XML_CONTEXT_BYTES 1024
#define XML_DTD 1
#define XML_NS 1
#if !defined(_WIN32)
#define HAVE_GETRANDOM 1
#define XML_DEV_URANDOM 1
#endif
#endif
]])
file(COPY_FILE "${expat_config}/expat_config.h.new" "${expat_config}/expat_config.h" ONLY_IF_DIFFERENT)
file(REMOVE "${expat_config}/expat_config.h.new")

add_library(expat_reader STATIC ${expat_lib}/xmlparse.c ${expat_lib}/xmlrole.c ${expat_lib}/xmltok.c)
target_include_directories(expat_reader SYSTEM PUBLIC ${expat_lib})
target_include_directories(expat_reader PRIVATE "${expat_config}")
target_compile_definitions(expat_reader PUBLIC XML_STATIC)
target_compile_options(expat_reader PRIVATE -O2 -w)
