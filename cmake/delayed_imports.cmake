# Import libraries that bind a DLL on the first call into it instead of at
# process start. Under Wine, loading the window system's DLLs before main()
# costs tens of milliseconds; bound late, they are loaded by the splash
# thread while the main thread is already unpacking.
#
#   add_delayed_imports(TARGET dll...)
# makes TARGET an interface library that links, for each dll (a base name
# such as user32), a delay-loading import library made from mingw-w64's own.
function(add_delayed_imports target)
  if(NOT CMAKE_NM OR NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "add_delayed_imports: the toolchain has no nm or dlltool")
  endif()
  set(folder "${CMAKE_BINARY_DIR}/delayed_imports")
  file(MAKE_DIRECTORY "${folder}")
  set(libraries "")
  foreach(dll IN LISTS ARGN)
    find_library(import_library_${dll} NAMES "lib${dll}.a" REQUIRED)
    set(import_library "${import_library_${dll}}")
    set(definitions "${folder}/${dll}.def")
    set(delayed "${folder}/lib${dll}_delayed.a")
    execute_process(COMMAND "${CMAKE_NM}" -g "${import_library}"
                    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      message(FATAL_ERROR "add_delayed_imports: ${CMAKE_NM} could not read ${import_library}")
    endif()
    # Every function the import library names: its "I __imp_<name>" lines.
    string(REGEX MATCHALL "[0-9a-f]+ I __imp_[A-Za-z0-9_@?$]+" entries "${symbols}")
    list(TRANSFORM entries REPLACE "^[0-9a-f]+ I __imp_" "")
    list(REMOVE_DUPLICATES entries)
    list(SORT entries)
    if(NOT entries)
      message(FATAL_ERROR "add_delayed_imports: ${import_library} names no function")
    endif()
    list(JOIN entries "\n" exports)
    file(WRITE "${definitions}.new" "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
    file(COPY_FILE "${definitions}.new" "${definitions}" ONLY_IF_DIFFERENT)
    file(REMOVE "${definitions}.new")
    if(NOT EXISTS "${delayed}" OR "${definitions}" IS_NEWER_THAN "${delayed}")
      execute_process(COMMAND "${CMAKE_DLLTOOL}" --input-def "${definitions}" --dllname "${dll}.dll"
                              --output-delaylib "${delayed}"
                      WORKING_DIRECTORY "${folder}" RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "add_delayed_imports: ${CMAKE_DLLTOOL} could not make ${delayed}")
      endif()
    endif()
    list(APPEND libraries "${delayed}")
  endforeach()
  add_library(${target} INTERFACE)
  # The helper that a first call goes through: mingw-w64's own.
  target_link_libraries(${target} INTERFACE ${libraries} delayimp)
endfunction()
