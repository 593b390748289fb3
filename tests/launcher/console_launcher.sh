#!/usr/bin/env bash
# console_launcher.sh WINE_RUN LAUNCHER WORK: a console launcher (the packer
# makes one for a console program) in an interactive Command Prompt, typed
# into through a terminal multiplexer: the prompt waits for it, shows its
# child's output, and %ERRORLEVEL% is the child's status; a pipe into find
# gets the output. Then Ctrl+C in the terminal: the child gets it too and
# works on, and the launcher waits for it and ends with its status.
set -euo pipefail
wine_run=$1 launcher=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
fail() { echo "console_launcher: $*" >&2; [ -f "$work/pane.txt" ] && cat "$work/pane.txt" >&2; exit 1; }
server=quillark-console-$$
trap 'tmux -L "$server" kill-server 2>/dev/null || true' EXIT
unset TMUX  # a test run from inside a multiplexer starts servers of its own
to_windows() { echo "Z:$1" | tr / '\\'; }
pane() { tmux -L "$server" capture-pane -p -J -S -200 >"$work/pane.txt"; }
# Waits until a line of the pane is `line` whole (an extended regular
# expression; the typed commands, which the terminal echoes, never are), at
# most `seconds`.
wait_for() {
  local line=$1 seconds=$2
  for _ in $(seq $((seconds * 10))); do
    pane
    grep -qxE -- "$line" "$work/pane.txt" && return 0
    sleep 0.1
  done
  fail "the terminal never showed a line: $line"
}

windows_launcher=$(to_windows "$launcher")
tmux -L "$server" new-session -d -x 200 -y 60 "cd '$work' && '$wine_run' cmd; sleep 120"
wait_for "Microsoft Windows.*" 60
tmux -L "$server" send-keys "set CONSOLE_CHILD_EXIT=9" Enter
tmux -L "$server" send-keys "$windows_launcher one \"two three\"" Enter
tmux -L "$server" send-keys "echo level=%ERRORLEVEL%" Enter
wait_for "level=[0-9]*" 60
grep -qF "console child: one two three" "$work/pane.txt" || fail "the child's output never showed"
grep -qxF "level=9" "$work/pane.txt" || fail "%ERRORLEVEL% is not the child's 9"
tmux -L "$server" send-keys "$windows_launcher piped | find \"console child\"" Enter
tmux -L "$server" send-keys "echo piped-done" Enter
wait_for "piped-done" 60
grep -qxF "console child: piped" "$work/pane.txt" || fail "find got nothing through the pipe"
tmux -L "$server" kill-server
server=quillark-console-interrupt-$$
echo "an interactive Command Prompt waits for the console launcher, shows its child's output and its status 9; find reads its pipe"

# Ctrl+C: the child handles it and works on for 6 s (past the 5 s that an
# interrupted run gives a child), then ends with 7, which is the launcher's.
tmux -L "$server" new-session -d -x 200 -y 60 "bash --norc"
tmux -L "$server" send-keys "cd '$work'; CONSOLE_CHILD_WAIT=1 '$wine_run' '$launcher' waits; echo status=\$?" Enter
wait_for "waiting for Ctrl\\+C" 60
tmux -L "$server" send-keys C-c
wait_for "status=[0-9]+" 60
grep -qE "child saw Ctrl\+C$" "$work/pane.txt" || fail "the child never saw the Ctrl+C"
grep -qxF "status=7" "$work/pane.txt" || fail "the launcher did not end with its child's 7"
echo "Ctrl+C reached the child, and the launcher waited for it and ended with its 7"
rm -rf "$work"
