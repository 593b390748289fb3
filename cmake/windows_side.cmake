# The Windows side of the build, in two parts: "template" makes the launcher
# template alone (which the packers carry); the rest makes the packer for
# Windows, the demo's launcher and the tests that run under Wine.
set(QUILLARK_WINDOWS_PART "" CACHE STRING "template: the launcher template alone")
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# The shipped launcher keeps its assertions: no NDEBUG in any configuration.
foreach(lang C CXX)
  foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    string(REPLACE "-DNDEBUG" "" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
  endforeach()
endforeach()

# Programs that need no DLL beyond Windows' own.
add_link_options(-static -static-libgcc -static-libstdc++)

# The same inputs give the same bytes in any build folder, checkout and
# set-up folder: no link time in the PE header, no source or build path
# (assertions name their file) in the binary.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
# Nor the set-up folder's, wherever it lies (expat's assertions name their
# file): the later map wins, and these are the longer prefixes.
add_compile_options("-ffile-prefix-map=${ZSTD_SOURCE_DIR}=zstd" "-ffile-prefix-map=${EXPAT_SOURCE_DIR}=expat")
add_link_options(-Wl,--no-insert-timestamp)

find_program(WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
configure_file(cmake/wine-run.sh.in "${CMAKE_BINARY_DIR}/wine-run" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")

include(cmake/zstd_target.cmake)
include(cmake/delayed_imports.cmake)
if(QUILLARK_WINDOWS_PART STREQUAL "template")
  add_subdirectory(src/launcher)
  return()
endif()
include(cmake/launcher.cmake)

# The session's keeper of Wine's desktop, beside wine-run (scripts/wine_session.sh starts it).
add_executable(session_keeper WIN32 tests/launcher/support/session_keeper.cpp)
target_link_options(session_keeper PRIVATE -municode)
set_target_properties(session_keeper PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

add_subdirectory(demo)
add_subdirectory(src/launcher)
add_subdirectory(src/packer)
add_subdirectory(bench)
if(QUILLARK_TESTS)
  enable_testing()
  add_subdirectory(tests/launcher)
endif()
