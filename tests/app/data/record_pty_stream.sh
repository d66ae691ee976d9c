#!/usr/bin/env bash
# Records pty_stream.raw: what bash and full-screen programs write to a real PTY (a tmux pane of 80x24,
# recorded with pipe-pane) during one session: prompts, a coloured listing, a long numbered run into
# the scrollback, a title change, top in batch mode, vim opened, scrolled and quit, less paged and
# quit, wide characters. The runtime tests cut it into overlapping, repeated and reordered chunks.
# Needs tmux, vim, less, top. Run deliberately; the result is committed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d "${XDG_RUNTIME_DIR:-$HOME/.ostrelterminal/tmp}/quarn-pty-stream.XXXXXX")"
sock=quarn-pty-stream-$$
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

wait_for() {
    for _ in $(seq 1 150); do
        tmux -L "$sock" capture-pane -p -t rec | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    echo "timed out waiting for: $1" >&2
    return 1
}
keys() { tmux -L "$sock" send-keys -t rec "$@"; }

export TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$work"
mkdir -p listing && (cd listing && for i in $(seq 1 30); do touch "file$i.txt"; mkdir -p "dir$i"; done)
awk 'BEGIN { for (i = 1; i <= 80; i++) printf "int value_%d = %d; /* comment */\n", i, i }' > code.c
seq -f 'line %g of the document' 1 300 > doc.txt
printf '中文字符 wide text\n한국어 텍스트\n😀 emoji 🎉 party\n' > uni.txt

tmux -L "$sock" -f /dev/null new-session -d -s rec -x 80 -y 24 \
    "env -i HOME='$work' TERM=xterm-256color LANG=C.UTF-8 PS1='\\[\\e[32m\\]rec\\[\\e[0m\\]:\\w\\$ ' bash --norc --noprofile"
tmux -L "$sock" set -g default-terminal xterm-256color >/dev/null
: > "$work/stream.raw"
tmux -L "$sock" pipe-pane -o -t rec "cat >> '$work/stream.raw'"
keys 'ls --color=always -1 listing' Enter
wait_for "file9.txt"
keys 'seq -f "row %g of the run" 1 2500' Enter
wait_for "row 2500 of"
keys "printf '\\e]0;recorded title\\a'" Enter
keys 'top -b -n 1 -w 80 | head -18' Enter
wait_for "load average"
keys 'vim -u NONE -N -i NONE -c "syntax on" -c "set number" code.c' Enter
wait_for "value_20 "
keys C-d
wait_for "value_33 "
keys ':q' Enter
keys 'less doc.txt' Enter
wait_for "line 23 of"
keys ' '
wait_for "line 45 of"
keys q
keys 'cat uni.txt; echo done-recording' Enter
wait_for "done-recording"
sleep 0.5
tmux -L "$sock" kill-server
cp "$work/stream.raw" "$here/pty_stream.raw"
echo "recorded $(wc -c < "$here/pty_stream.raw") bytes into $here/pty_stream.raw"
