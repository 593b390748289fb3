# Sourced by the benchmarks, with repo set: the build folder, the set-up, a
# build of both sides (its log in the build folder, shown on a failure) and
# a session for the Windows programs, stopped when the benchmark exits.
build_dir=${QUILLARK_BUILD_DIR:-$repo/build}
"$repo/scripts/setup.sh"
mkdir -p "$build_dir"
"$repo/scripts/build.sh" >"$build_dir/build.log" 2>&1 || { cat "$build_dir/build.log"; exit 1; }
. "$repo/scripts/session.sh"
start_session

# The unpack benchmark's application (132 files, about 150 MB), written
# afresh into $app.
app=$build_dir/bench-app
make_bench_app() {
  "$build_dir/bench/make_bench_app" "$build_dir/windows/bench/bench_child.exe" "$app" >/dev/null
}

# The benchmark's own folder of throwaway files, empty: $work.
fresh_work() {  # NAME
  work=$build_dir/$1
  rm -rf "$work"
  mkdir -p "$work"
}
