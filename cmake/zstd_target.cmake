# zstd compiled from Debian's libzstd source package, which the set-up
# script unpacks into ZSTD_SOURCE_DIR: for Windows, the decoding half for the
# launcher, and the encoding half for the packer and the tests that make
# payloads; for Linux, both halves for the static packer.
if(NOT EXISTS "${ZSTD_SOURCE_DIR}/lib/zstd.h")
  message(FATAL_ERROR "ZSTD_SOURCE_DIR='${ZSTD_SOURCE_DIR}' holds no zstd sources; run scripts/setup.sh")
endif()
set(zstd_lib "${ZSTD_SOURCE_DIR}/lib")

function(add_zstd_part name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} SYSTEM PUBLIC ${zstd_lib})
  # No assembly: the Windows build has none (it is for ELF only), and the
  # host's C decoder gives the same bytes.
  target_compile_definitions(${name} PRIVATE ZSTD_LEGACY_SUPPORT=0 XXH_NAMESPACE=ZSTD_ ZSTD_DISABLE_ASM)
  target_compile_options(${name} PRIVATE -O3)
endfunction()

add_zstd_part(zstd_common
  ${zstd_lib}/common/debug.c
  ${zstd_lib}/common/entropy_common.c
  ${zstd_lib}/common/error_private.c
  ${zstd_lib}/common/fse_decompress.c
  ${zstd_lib}/common/xxhash.c
  ${zstd_lib}/common/zstd_common.c)

add_zstd_part(zstd_decoder
  ${zstd_lib}/decompress/huf_decompress.c
  ${zstd_lib}/decompress/zstd_ddict.c
  ${zstd_lib}/decompress/zstd_decompress.c
  ${zstd_lib}/decompress/zstd_decompress_block.c)
target_link_libraries(zstd_decoder PUBLIC zstd_common)

file(GLOB zstd_compress_sources ${zstd_lib}/compress/*.c)
add_zstd_part(zstd_encoder ${zstd_compress_sources} ${zstd_lib}/common/pool.c ${zstd_lib}/common/threading.c)
target_link_libraries(zstd_encoder PUBLIC zstd_common)
# Jobs on several threads, as the host's libzstd does: the packer for Windows
# then writes the same frame as the packer for Linux.
target_compile_definitions(zstd_encoder PRIVATE ZSTD_MULTITHREAD)
