#!/usr/bin/env bash
# Regenerates the oracle corpus: real programs run in a tmux pane of 80x24 while pipe-pane records the
# bytes they write; tmux's own rendering of those bytes (capture-pane -e) and its cursor are saved
# next to them. The emulator test replays the recorded bytes and compares with tmux's screen.
# Needs tmux, vim, less, top, git. Run deliberately; the results are committed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d "${XDG_RUNTIME_DIR:-$HOME/.ostrelterminal/tmp}/quarn-oracle.XXXXXX")"
trap 'tmux -L quarn-oracle kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
sock=quarn-oracle

wait_for() {  # wait until the pane shows the given text
    for _ in $(seq 1 100); do
        tmux -L "$sock" capture-pane -p -t oracle | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    echo "timed out waiting for: $1" >&2
    return 1
}

# record NAME MARKER COMMAND [KEYS...]: run COMMAND, wait until MARKER shows, send KEYS (each followed
# by waiting for the next marker given as @text), then save bytes, screen and cursor.
record() {
    local name="$1" marker="$2" cmd="$3"
    shift 3
    tmux -L "$sock" -f /dev/null new-session -d -s oracle -x 80 -y 24 \
        "stty -echo; read go; $cmd; read done"
    tmux -L "$sock" set -g default-terminal xterm-256color >/dev/null
    : > "$work/$name.raw"
    tmux -L "$sock" pipe-pane -o -t oracle "cat >> '$work/$name.raw'"
    tmux -L "$sock" send-keys -t oracle Enter
    wait_for "$marker"
    for key in "$@"; do
        if [[ "$key" == @* ]]; then wait_for "${key#@}"; else tmux -L "$sock" send-keys -t oracle "$key"; fi
    done
    sleep 0.5  # let the last output drain into the pipe
    tmux -L "$sock" capture-pane -p -e -t oracle > "$here/$name.screen"
    tmux -L "$sock" display -p -t oracle '#{cursor_y} #{cursor_x}' > "$here/$name.cursor"
    tmux -L "$sock" kill-server
    cp "$work/$name.raw" "$here/$name.raw"
}

export TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$work"

# A long colored listing.
mkdir -p listing && (cd listing && for i in $(seq 1 40); do touch "file$i.txt"; mkdir -p "dir$i"; done &&
    touch run.sh && chmod +x run.sh && ln -s file1.txt link)
record ls_color "file9.txt" "ls --color=always -1 listing; echo end-of-listing"

# git log --graph with colours over a repository with branches and merges.
git init -q repo && (cd repo && git config user.email t@example.com && git config user.name Tester &&
    for i in 1 2 3; do echo $i > f$i && git add f$i && git commit -qm "commit $i"; done &&
    git checkout -qb side && echo s > s && git add s && git commit -qm "side work" &&
    git checkout -q - && echo m > m && git add m && git commit -qm "main work" &&
    git merge -q --no-edit side && git tag v1)
record git_graph "commit 1" "cd repo && git log --graph --color=always --decorate --format='%h %s%d' --date-order"

# top in batch mode.
record top_batch "load average" "top -b -n 1 -w 80 | head -20"

# vim on a C file with syntax colours and line numbers, scrolled once.
awk 'BEGIN { for (i = 1; i <= 60; i++) printf "int value_%d = %d; /* comment */\n", i, i }' > code.c
record vim_code "value_1 " "vim -u NONE -N -i NONE -c 'syntax on' -c 'set number' code.c" "@value_20 " "C-d" "@value_33 "

# less on a long file, one page down.
seq -f 'line %g of the document' 1 200 > doc.txt
record less_page "line 1 of" "less doc.txt" "@line 23 of" " " "@line 45 of"

# Wide characters, emoji and combining marks.
printf '中文字符 wide text\n한국어 텍스트\n😀 emoji 🎉 party\ne\xcc\x81t\xc3\xa9 cafe\xcc\x81\nbox: \342\224\214\342\224\200\342\224\220\n' > uni.txt
record unicode "box:" "cat uni.txt"

echo "regenerated in $here"
