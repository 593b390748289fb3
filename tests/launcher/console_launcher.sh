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

# Each pane runs its program directly (no shell reads a path); the prompt
# starts in the launcher's folder, so that only its file name is typed.
name=$(basename "$launcher")
case $name in *[!A-Za-z0-9._-]*) fail "the launcher's name $name is not one to type as it stands" ;; esac
tmux -L "$server" new-session -d -x 200 -y 60 -c "$(dirname "$launcher")" "$wine_run" cmd
tmux -L "$server" set-option -g remain-on-exit on
wait_for "Microsoft Windows.*" 60
tmux -L "$server" send-keys "set CONSOLE_CHILD_EXIT=9" Enter
tmux -L "$server" send-keys "$name one \"two three\"" Enter
tmux -L "$server" send-keys "echo level=%ERRORLEVEL%" Enter
wait_for "level=[0-9]*" 60
grep -qF "console child: one two three" "$work/pane.txt" || fail "the child's output never showed"
grep -qxF "level=9" "$work/pane.txt" || fail "%ERRORLEVEL% is not the child's 9"
tmux -L "$server" send-keys "$name piped | find \"console child\"" Enter
tmux -L "$server" send-keys "echo piped-done" Enter
wait_for "piped-done" 60
grep -qxF "console child: piped" "$work/pane.txt" || fail "find got nothing through the pipe"
tmux -L "$server" kill-server
server=quillark-console-interrupt-$$
echo "an interactive Command Prompt waits for the console launcher, shows its child's output and its status 9; find reads its pipe"

# Ctrl+C: the child handles it and works on for 6 s (past the 5 s that an
# interrupted run gives a child), then ends with 7, which is the launcher's.
# The launcher is the pane's own program; the pane stays when it ends, and
# tmux tells its exit status (or the signal that killed it).
tmux -L "$server" new-session -d -x 200 -y 60 -c "$work" -e CONSOLE_CHILD_WAIT=1 "$wine_run" "$launcher" waits
tmux -L "$server" set-option -g remain-on-exit on
wait_for "waiting for Ctrl\\+C" 60
tmux -L "$server" send-keys C-c
# tmux learns a pane's status when SIGCHLD makes it reap the program. When
# the pane's terminal closes, tmux's utmp helper runs with SIGCHLD set to its
# default, which discards it: a launcher that ends in those milliseconds
# (its terminal closes just before its end is signalled) stays unreaped, and
# its status never comes. A pane that is dead (its terminal closed, the
# helper done) without a status gets a SIGCHLD of ours, and tmux reaps it.
tmux_server=$(tmux -L "$server" display-message -p '#{pid}')
end=
for _ in $(seq 600); do
  end=$(tmux -L "$server" display-message -p '#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}')
  case $end in
    1::) kill -CHLD "$tmux_server" ;;
    1:*) break ;;
  esac
  sleep 0.1
done
pane
IFS=: read -r dead status signal <<<"$end"
[ "$dead" = 1 ] || fail "the launcher never ended after the Ctrl+C"
[ -z "$signal" ] || fail "the launcher was killed by signal $signal"
[ -n "$status" ] || fail "the launcher's terminal closed, but the launcher never ended"
grep -qE "child saw Ctrl\+C$" "$work/pane.txt" || fail "the child never saw the Ctrl+C"
[ "$status" = 7 ] || fail "the launcher ended with $status, not its child's 7"
echo "Ctrl+C reached the child, and the launcher waited for it and ended with its 7"
rm -rf "$work"
