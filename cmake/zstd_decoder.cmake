# The decoding half of zstd, compiled for the target from Debian's libzstd
# source package, which the set-up script unpacks into ZSTD_SOURCE_DIR.
set(ZSTD_SOURCE_DIR "" CACHE PATH "unpacked libzstd source package")
if(NOT EXISTS "${ZSTD_SOURCE_DIR}/lib/zstd.h")
  message(FATAL_ERROR "ZSTD_SOURCE_DIR='${ZSTD_SOURCE_DIR}' holds no zstd sources; run scripts/setup.sh")
endif()

set(zstd_lib "${ZSTD_SOURCE_DIR}/lib")
add_library(zstd_decoder STATIC
  ${zstd_lib}/common/debug.c
  ${zstd_lib}/common/entropy_common.c
  ${zstd_lib}/common/error_private.c
  ${zstd_lib}/common/fse_decompress.c
  ${zstd_lib}/common/xxhash.c
  ${zstd_lib}/common/zstd_common.c
  ${zstd_lib}/decompress/huf_decompress.c
  ${zstd_lib}/decompress/zstd_ddict.c
  ${zstd_lib}/decompress/zstd_decompress.c
  ${zstd_lib}/decompress/zstd_decompress_block.c)
target_include_directories(zstd_decoder SYSTEM PUBLIC ${zstd_lib})
target_compile_definitions(zstd_decoder PRIVATE ZSTD_LEGACY_SUPPORT=0 XXH_NAMESPACE=ZSTD_)
target_compile_options(zstd_decoder PRIVATE -O3)
