# cmake -DEXECUTABLE=... -P check_no_test_settings.cmake: the shipped launcher
# holds none of the names the test build reads its timings and forced paths
# from (UTF-16, as GetEnvironmentVariableW takes them), so that no
# environment can change a shipped launcher's timing.
file(READ "${EXECUTABLE}" image HEX)
foreach(name QUILLARK_TEST_TIMINGS QUILLARK_TEST_FORCE)
  string(HEX "${name}" ascii)
  string(REGEX REPLACE "(..)" "\\100" utf16 "${ascii}")
  string(FIND "${image}" "${utf16}" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${EXECUTABLE} reads ${name}: the test build's settings reached the product")
  endif()
endforeach()
message(STATUS "${EXECUTABLE}: no test setting")
