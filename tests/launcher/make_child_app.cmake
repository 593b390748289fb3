cmake_minimum_required(VERSION 3.25)
# Writes the test application folder APP_DIR: MAIN_EXE as child.exe, then
# files of awkward sizes and names in a few levels of folders. Same bytes every run.
file(REMOVE_RECURSE "${APP_DIR}")
file(MAKE_DIRECTORY "${APP_DIR}")
file(COPY_FILE "${MAIN_EXE}" "${APP_DIR}/child.exe")

string(RANDOM LENGTH 32768 RANDOM_SEED 7 chunk)
string(RANDOM LENGTH 1 RANDOM_SEED 8 one_more)
file(WRITE "${APP_DIR}/empty.txt" "")
file(WRITE "${APP_DIR}/data/chunk_32768.bin" "${chunk}")
file(WRITE "${APP_DIR}/data/chunk_32769.bin" "${chunk}${one_more}")
file(WRITE "${APP_DIR}/docs/readme.txt" "Round trip: every byte comes back.\n")
file(WRITE "${APP_DIR}/a/b/c/deep.txt" "three folders down\n")
file(WRITE "${APP_DIR}/a/b/sibling.txt" "two folders down\n")
file(WRITE "${APP_DIR}/résumé.txt" "accents\n")
file(WRITE "${APP_DIR}/日本語/ファイル.txt" "far from ASCII\n")

set(large "")
foreach(i RANGE 31)
  string(RANDOM LENGTH 32768 RANDOM_SEED ${i} piece)
  string(APPEND large "${piece}")
endforeach()
file(WRITE "${APP_DIR}/data/large.bin" "${large}")
