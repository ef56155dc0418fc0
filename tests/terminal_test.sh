#!/usr/bin/env bash
# Runs spindig in a real terminal (script(1) gives it a pseudo-terminal) and checks what
# only a person at a terminal gets: the live progress of extraction and of the free-space
# scan, and the hint lines after messages that need advice. Every screen must end up as
# the same run's piped output draws it, apart from the hint lines, and the files written
# must be the same as those of a piped run. tmux draws both screens.
# Usage: terminal_test.sh <spindig> <spindig-mkimage> [<spindig-faultfs>]
set -uo pipefail
tool=$1
mkimage=$2
faultfs=${3:-}

for need in script tmux cmp; do
  command -v "$need" >/dev/null || { echo "SKIP: $need is not installed"; exit 77; }
done

work=$(mktemp -d)
socket="spindig-terminal-$$"
cleanup() { tmux -L "$socket" kill-server 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
chmod 755 "$work"
cd "$work"
"$mkimage" disk.img || { echo "FAIL: mkimage"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# tty_run <dir> <name> <args...>: runs spindig in <dir> on a terminal of $columns
# columns (250 unless set); <name>.raw receives every byte the terminal got,
# <name>.status the exit status.
columns=250
tty_run() {
  local dir=$1 name=$2
  shift 2
  local cmd
  cmd="stty cols $columns rows 80; $(printf '%q ' "$tool" "$@")"
  (cd "$dir" && script -q -e -c "$cmd" /dev/null </dev/null >"$work/$name.raw" 2>/dev/null)
  echo $? >"$work/$name.status"
}

# piped_run <dir> <name> <args...>: the same run with both streams in one file.
piped_run() {
  local dir=$1 name=$2
  shift 2
  (cd "$dir" && "$tool" "$@" </dev/null >"$work/$name.piped" 2>&1)
  echo $? >"$work/$name.pstatus"
}

# screen <file>: the screen a terminal of $columns by 80 shows after receiving <file>.
screen() {
  tmux -L "$socket" kill-server 2>/dev/null
  tmux -L "$socket" new-session -d -x "$columns" -y 80 \
    "stty -onlcr 2>/dev/null; cat '$1'; tmux -L '$socket' wait-for -S shown; sleep 600"
  tmux -L "$socket" wait-for shown
  tmux -L "$socket" capture-pane -p | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
  tmux -L "$socket" kill-server 2>/dev/null
}

# The piped run has bare line feeds; the terminal turned them into CR LF.
crlf() { sed 's/$/\r/' "$1" | head -c -1; [ -n "$(tail -c1 "$1")" ] || printf '\n'; }

# same_screen <name> [hint] [summary]: the terminal's final screen is the piped run's,
# apart from hint lines, which must be there when [hint] is given and never in the piped
# output, and apart from extract-all's summary line, which must match the extended
# regular expression [summary] and stands where the piped run's last "Scan:" line is
# (below its first row where that line, 76 columns wide, wrapped on a narrow terminal).
same_screen() {
  local name=$1 hint=${2:-} summary=${3:-}
  crlf "$name.piped" >"$name.piped.crlf"
  screen "$name.raw" >"$name.tty.screen"
  screen "$name.piped.crlf" >"$name.piped.screen"
  grep -v '^Hint: ' "$name.tty.screen" >"$name.tty.nohint"
  if [ -n "$summary" ]; then
    grep -Eq "^$summary\$" "$name.tty.nohint" || { fail "$name: no summary line"; cat "$name.tty.screen"; }
    sed -E -i "/^$summary\$/d" "$name.tty.nohint"
    if [ "$columns" -gt 76 ]; then
      tac "$name.piped.screen" | sed '0,/^Scan: /{/^Scan: /d}' | tac >"$name.piped.summary"
      mv "$name.piped.summary" "$name.piped.screen"
    fi
  fi
  grep -q 'Extracted .* skipped as existing' "$name.piped" && fail "$name: a summary in piped output"
  if ! cmp -s "$name.tty.nohint" "$name.piped.screen"; then
    fail "$name: the final screen differs from the piped run's"
    diff "$name.tty.nohint" "$name.piped.screen" | head -20
  fi
  if grep -q 'Hint' "$name.piped"; then fail "$name: a hint in piped output"; fi
  if [ -n "$hint" ] && ! grep -qF "Hint: $hint" "$name.tty.screen"; then
    fail "$name: no hint containing '$hint'"
    cat "$name.tty.screen"
  fi
  if [ -z "$hint" ] && grep -q '^Hint: ' "$name.tty.screen"; then fail "$name: unexpected hint"; fi
  [ "$(cat "$name.status")" = "$(cat "$name.pstatus")" ] ||
    fail "$name: exit status $(cat "$name.status") at a terminal, $(cat "$name.pstatus") piped"
}

# --- progress -----------------------------------------------------------------------
mkdir -p single/tty single/piped all/tty all/piped
tty_run single/tty single ../../disk.img -p1 -e video/2.mpg
piped_run single/piped single ../../disk.img -p1 -e video/2.mpg
grep -aq '2\.mpg 0 B of 5\.00 MiB' single.raw || fail "single: no progress line"
grep -aq 'of 5\.00 MiB' single.piped && fail "single: progress in piped output"
same_screen single
cmp -s single/tty/2.mpg single/piped/2.mpg || fail "single: extracted files differ"
# The show list says recording 2 was made at 1000086400 seconds.
[ "$(stat -c %Y single/tty/2.mpg)" = 1000086400 ] || fail "single: modification time"

tty_run all/tty all ../../disk.img -p1 -e
piped_run all/piped all ../../disk.img -p1 -e
grep -aq 'files, .* | \./' all.raw || fail "extract-all: no progress line with the files done"
same_screen all "" 'Extracted 6 files, 9\.00 MiB in 0:0[0-9]; 0 skipped as existing *'
# Again into the same folders: every file exists and is skipped.
tty_run all/tty again ../../disk.img -p1 -e
piped_run all/piped again ../../disk.img -p1 -e
same_screen again "" 'Extracted 0 files, 0 B in 0:0[0-9]; 6 skipped as existing *'

# A terminal narrower than the progress line: the line is cut to the width, so no update
# wraps onto a new line and nothing of it stays behind; the screen is the piped run's.
columns=40
mkdir -p narrow/tty narrow/piped
tty_run narrow/tty narrow ../../disk.img -p1 -e
piped_run narrow/piped narrow ../../disk.img -p1 -e
grep -aq 'files, .* | ' narrow.raw || fail "narrow: no progress line"
same_screen narrow "" 'Extracted 6 files, 9\.00 MiB in 0:0[0-9]; 0'
columns=250
diff -r all/tty all/piped >/dev/null || fail "extract-all: extracted trees differ"
for n in 1:1000000000 2:1000086400 3:1000172800; do
  [ "$(stat -c %Y "all/tty/video/${n%%:*}.mpg")" = "${n#*:}" ] || fail "extract-all: time of ${n%%:*}.mpg"
done

tty_run . scan disk.img -p1 -u
piped_run . scan disk.img -p1 -u
grep -aq 'Scanning free space: cluster 0 of 16384' scan.raw || fail "scan: no progress line"
same_screen scan

# --- hints --------------------------------------------------------------------------
dd if=disk.img of=part.img bs=512 skip=2048 conv=sparse status=none
: >empty.img
head -c 600 disk.img >short.img
mkdir folder
hint_case() {
  local name=$1 hint=$2
  shift 2
  tty_run . "$name" "$@"
  piped_run . "$name" "$@"
  same_screen "$name" "$hint"
}
hint_case whole_with_p "disk.img starts with a partition table whose entry 1 is a recorder partition" disk.img -p -l
hint_case partition_without_p "the partition table of part.img has no recorder partition" part.img -p1 -l
hint_case empty "empty.img holds no data (an empty file)" empty.img -p1 -l
hint_case short "short.img holds only 600 bytes" short.img -p1 -l
hint_case null "/dev/null holds no data" /dev/null -l
hint_case directory "folder is a directory" folder -l
hint_case missing "missing.img does not exist" missing.img -l
hint_case no_drive "drives tried: /dev/sda" -l
grep -q '/dev/sdp' no_drive.tty.screen || fail "no_drive: /dev/sdp is not among the drives tried"
# Not a recorder's disk at all: said so, instead of advice to add -p.
head -c 1048576 /dev/zero | tr '\0' x >letters.img
hint_case not_a_recorder_disk "letters.img is not a recorder's disk" letters.img -p1 -l
grep -q 'add -p' not_a_recorder_disk.tty.screen && fail "not_a_recorder_disk: advice to add -p"
hint_case not_a_recorder_partition "letters.img is not a recorder's disk: it is neither" letters.img -p -l
hint_case empty_entry "entry 3 of the partition table of disk.img is empty, not a recorder partition (type 0x4d); the recorder's partition is entry 1: use -p1." disk.img -p3 -l
hint_case no_such_entry "-p5 names no entry of the partition table" disk.img -p5 -l
grep -qF "Hint: answer with the number of an entry of type 0x4d, here 1" no_such_entry.tty.screen ||
  fail "no_such_entry: no advice after the invalid answer"
# The system's reason for a local file that cannot be written.
hint_case missing_folder "nowhere/1.mpg: No such file or directory; the folder nowhere does not exist" \
  disk.img -p1 -e video/1.mpg nowhere/1.mpg
mkdir taken
hint_case folder_as_file "" disk.img -p1 -e video/1.mpg taken  # refused at the prompt: no reason to add
# A run that goes well gets no hint.
hint_case fine "" disk.img -p1 -l

# A drive that cannot read a sector: served by spindig-faultfs, which fails the reads of
# sectors inside recording 1 with EIO as a failing drive does.
if [ -n "$faultfs" ] && [ -x "$faultfs" ] && command -v fusermount3 >/dev/null &&
   { [ -c /dev/fuse ] && (exec 3<>/dev/fuse) 2>/dev/null; }; then
  mkdir -p failing
  data=$(( 2048 + 7 * 4096 / 512 + 100 ))  # recording 1 begins at cluster 7 of 4 KiB
  "$faultfs" disk.img failing --fail=$data-$((data + 7)) &
  faultfs_pid=$!
  for _ in $(seq 50); do [ -e failing/disk.img ] && break; sleep 0.1; done
  mkdir -p read_error/tty read_error/piped
  tty_run read_error/tty read_error ../../failing/disk.img -p1 -e video/1.mpg
  piped_run read_error/piped read_error ../../failing/disk.img -p1 -e video/1.mpg
  same_screen read_error "../../failing/disk.img could not read the data of 1.mpg: image the drive once with GNU ddrescue (ddrescue -d -n ../../failing/disk.img rescue.img rescue.map)"
  grep -q 'Disk image read error: Input/output error' read_error.piped || fail "read_error: no read error"
  grep -qF -- "or run again with --rescue" read_error.tty.screen || fail "read_error: --rescue not named"
  fusermount3 -u failing
  wait "$faultfs_pid"

  # The window is made narrower while a recording is copied from a slow drive: the
  # progress lines drawn after that fit the new width (a line wider than the terminal
  # would wrap, and every update would leave a line behind).
  "$faultfs" disk.img failing --delay-ms=40 &
  faultfs_pid=$!
  for _ in $(seq 50); do [ -e failing/disk.img ] && break; sleep 0.1; done
  mkdir -p resized
  cmd="stty cols 100 rows 30; (sleep 1; stty cols 40 </dev/tty) & $(printf '%q ' "$tool" ../failing/disk.img -p1 -e video/2.mpg)"
  (cd resized && script -q -e -c "$cmd" /dev/null </dev/null >"$work/resized.raw" 2>/dev/null)
  fusermount3 -u failing
  wait "$faultfs_pid"
  # Each drawing of the progress line lies between two carriage returns.
  tr '\r' '\n' <resized.raw | grep -a 'of 5\.00 MiB' | awk '{ print length($0) }' >resized.widths
  wide=$(awk '$1 > 39' resized.widths | wc -l)
  last_wide=$(awk '$1 > 39 { n = NR } END { print n + 0 }' resized.widths)
  first_narrow=$(awk '$1 <= 39 { print NR; exit }' resized.widths)
  if [ "$wide" -eq 0 ]; then
    fail "resized: no progress line before the change of width ($(tr '\n' ' ' <resized.widths))"
  elif [ -z "$first_narrow" ]; then
    fail "resized: no progress line fit the 40 columns after the change (or the copy ended before it): $(tr '\n' ' ' <resized.widths)"
  elif [ "$last_wide" -gt "$first_narrow" ]; then
    fail "resized: progress lines wider than 39 columns after the window became 40 wide ($(tr '\n' ' ' <resized.widths))"
  fi
  cmp -s resized/2.mpg single/piped/2.mpg || fail "resized: the extracted file differs"
else
  echo "note: the read-error hint and a change of width are not checked (need spindig-faultfs and a usable /dev/fuse)"
fi

if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  cp --sparse=always disk.img private.img
  chmod 600 private.img
  tool_as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" "$@"; }
  cmd=$(printf '%q ' setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" private.img -l)
  script -q -e -c "$cmd" /dev/null </dev/null >denied.raw 2>/dev/null
  echo $? >denied.status
  tool_as_nobody private.img -l </dev/null >denied.piped 2>&1
  echo $? >denied.pstatus
  same_screen denied "no permission to read private.img; run spindig as root"
else
  echo "note: the permission hint is not checked (needs root and setpriv)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "terminal checks passed"
