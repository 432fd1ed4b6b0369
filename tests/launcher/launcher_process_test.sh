#!/usr/bin/env bash
# End-to-end runs of the wagburycrm program: the real binary as its own
# process, on temporary data folders, spoken to over loopback sockets only.
#
#   launcher_process_test.sh path/to/wagburycrm
#
# Browser mode opens the default browser through xdg-open, which honours
# BROWSER when no desktop environment is detected, so each browser-mode case
# points BROWSER at a small recorder script. Desktop mode runs under
# xvfb-run. Every wait is a bounded polling loop; every started process runs
# in a process group of its own and the whole group is ended afterwards.
#
# Prints one line per case and finishes with "N passed, M failed"; the exit
# status is 1 when anything failed. With WAGBURY_KEEP_TEST_DIR set the temp
# folder (outputs, data folders, desktop screenshots) is kept and named.

set -u

BIN=$(readlink -f "${1:?usage: $0 path/to/wagburycrm}")
if [ ! -x "$BIN" ]; then
    echo "not an executable: $BIN"
    exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wagbury-launcher.XXXXXX")
DEADLINE=15         # seconds one thing may take to happen
XVFB_TIMEOUT=90     # seconds a whole desktop-mode run may take
PASSED=0
FAILED=0
STARTED=()          # process groups started by this script
WHY=""              # why the current case failed
LAST_PID=""

cleanup() {
    local g
    for g in "${STARTED[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
    for g in "${STARTED[@]}"; do
        for _ in $(seq 1 20); do
            kill -0 -- "-$g" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$g" 2>/dev/null
    done
    if [ -n "${WAGBURY_KEEP_TEST_DIR:-}" ]; then
        echo "kept: $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# ---- helpers ------------------------------------------------------------

# The environment every run starts from: no desktop session (so xdg-open
# uses BROWSER), no inherited settings of this program, SIGINT at its
# default even though this script starts it in the background.
BASE_ENV=(env --default-signal=INT
    -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION
    -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID -u MATE_DESKTOP_SESSION_ID
    -u SECRET_KEY -u WAGBURY_DEBUG -u WAGBURY_SALES_SITE -u LD_LIBRARY_PATH)

# launch OUT ERR COMMAND... : starts COMMAND in a new process group with its
# output in OUT and ERR; LAST_PID is its pid (and process group).
launch() {
    local out=$1 err=$2
    shift 2
    setsid "$@" >"$out" 2>"$err" </dev/null &
    LAST_PID=$!
    STARTED+=("$LAST_PID")
}

# Ends a process group started by launch (or hold_port).
stop_group() {
    local g=$1
    kill -TERM -- "-$g" 2>/dev/null
    for _ in $(seq 1 $((DEADLINE * 10))); do
        kill -0 -- "-$g" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$g" 2>/dev/null
    wait "$g" 2>/dev/null
    return 0
}

# eventually COMMAND... : polls COMMAND every 0.1 s until it succeeds or
# DEADLINE passes.
eventually() {
    local i
    for ((i = 0; i < DEADLINE * 10; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# await_exit PID : waits (bounded) for the process, a child of this shell, to
# end and sets STATUS to its exit status, or to "running" when it is still
# alive at the deadline. (Not in a $(...) subshell: only this shell may wait.)
STATUS=""
await_exit() {
    local pid=$1
    STATUS=running
    eventually process_gone "$pid" || return 0
    wait "$pid" 2>/dev/null
    STATUS=$?
}
process_gone() { ! kill -0 "$1" 2>/dev/null; }

http_code() { curl -s -o /dev/null -m 5 -w '%{http_code}' "$1"; }
answers() { [[ $(http_code "$1") =~ ^[23][0-9][0-9]$ ]]; }
has_line() { grep -qF -- "$2" "$1" 2>/dev/null; }
non_empty() { [ -s "$1" ]; }

# The first base URL printed in FILE.
url_in() { grep -oE 'http://127\.0\.0\.1:[0-9]+' "$1" 2>/dev/null | head -n 1; }

# A port nothing listens on right now.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# hold_port PORT FILE : keeps a listening socket on 127.0.0.1:PORT (0: any)
# until its group is stopped. FILE receives "held <port>", or "busy" when
# someone else already has the port.
hold_port() {
    launch "$2.log" "$2.err" python3 -c '
import socket, sys, time
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen(1)
    note = "held %d" % s.getsockname()[1]
except OSError:
    note = "busy"
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(note)
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
time.sleep(300)
' "$1" "$2"
}

# make_recorder FILE : a BROWSER program that appends "<url> <status of
# url/login>" to FILE; with a second argument it then lingers that many
# seconds, as a browser that stays in the foreground does.
make_recorder() {
    local script="$1.sh"
    cat >"$script" <<EOF
#!/usr/bin/env bash
code=\$(curl -s -o /dev/null -m 5 -w '%{http_code}' "\$1/login")
echo "\$1 \$code" >>"$1"
sleep ${2:-0}
EOF
    chmod +x "$script"
    echo "$script"
}

# Checks the three-line "[ERROR] " message at the end of FILE.
three_line_error() {
    local file=$1 first total
    first=$(grep -n '^\[ERROR\] ' "$file" | head -n 1 | cut -d: -f1)
    if [ -z "$first" ]; then
        WHY="no [ERROR] line on stderr: $(head -c 400 "$file")"
        return 1
    fi
    total=$(wc -l <"$file")
    if [ $((total - first + 1)) -ne 3 ]; then
        WHY="the error message is not three lines: $(tail -n +"$first" "$file")"
        return 1
    fi
    if ! tail -n +"$first" "$file" | grep -qF -- "--mode localhost"; then
        WHY="the error message does not offer --mode localhost"
        return 1
    fi
}

run_case() {
    local name=$1
    shift
    WHY=""
    if "$@"; then
        PASSED=$((PASSED + 1))
        echo "PASS  $name"
    else
        FAILED=$((FAILED + 1))
        echo "FAIL  $name: ${WHY:-failed}"
    fi
}

# ---- browser mode ----------------------------------------------------------

# Browser mode on a data folder that does not exist yet.
case_browser_mode_first_start() {
    local dir="$WORK/browser" rec url line1 line2 prefix want code
    mkdir -p "$dir"
    rec=$(make_recorder "$dir/opened")
    launch "$dir/out" "$dir/err" "${BASE_ENV[@]}" WAGBURY_DATA_DIR="$dir/data/not/yet" BROWSER="$rec" \
        "$BIN" --mode localhost
    local pid=$LAST_PID
    if ! eventually has_line "$dir/out" "Press Ctrl+C to stop."; then
        WHY="no start-up lines; stdout: $(head -c 400 "$dir/out") stderr: $(head -c 400 "$dir/err")"
        stop_group "$pid"; return 1
    fi
    line1=$(sed -n 1p "$dir/out")
    line2=$(sed -n 2p "$dir/out")
    url=$(url_in "$dir/out")
    if [ "$line1" != "[Wagbury CRM] Starting server — open $url in your browser" ] || [ -z "$url" ]; then
        WHY="first line is \"$line1\""
        stop_group "$pid"; return 1
    fi
    prefix=${line1%%Starting*}
    want="$(printf '%*s' "${#prefix}" '')Press Ctrl+C to stop."
    if [ "$line2" != "$want" ]; then
        WHY="second line is \"$line2\", wanted \"$want\""
        stop_group "$pid"; return 1
    fi
    if ! eventually non_empty "$dir/opened"; then
        WHY="the browser was never opened"
        stop_group "$pid"; return 1
    fi
    read -r opened code <"$dir/opened"
    if [ "$opened" != "$url" ]; then
        WHY="the browser was opened at \"$opened\", not \"$url\""
        stop_group "$pid"; return 1
    fi
    if ! [[ $code =~ ^[23][0-9][0-9]$ ]]; then
        WHY="the browser was opened before the server answered (status $code)"
        stop_group "$pid"; return 1
    fi
    local data="$dir/data/not/yet"
    if ! eventually non_empty "$data/crm.db" || ! eventually non_empty "$data/session.key"; then
        WHY="crm.db or session.key missing in the data folder"
        stop_group "$pid"; return 1
    fi
    if [ "$(stat -c %a "$data/session.key")" != 600 ]; then
        WHY="session.key has mode $(stat -c %a "$data/session.key")"
        stop_group "$pid"; return 1
    fi
    code=$(http_code "$url/debug")
    if [ "$code" != 404 ]; then
        WHY="/debug answered $code without --debug"
        stop_group "$pid"; return 1
    fi
    if [ "$(wc -l <"$dir/opened")" -ne 1 ]; then
        WHY="the browser was opened more than once"
        stop_group "$pid"; return 1
    fi
    stop_group "$pid"
}

# PORT taken by another program: the printed address uses another port and
# that port serves the application. PORT 5000 is the default; 0 means "hold
# any port and ask for it with --port".
case_taken_port() {
    local want=$1 dir="$WORK/taken-$1" held url port args=()
    mkdir -p "$dir"
    hold_port "$want" "$dir/held"
    local holder=$LAST_PID
    if ! eventually non_empty "$dir/held"; then
        WHY="the port holder did not start"
        stop_group "$holder"; return 1
    fi
    read -r _ held <"$dir/held"
    held=${held:-$want}  # "busy": someone else holds it, which serves as well
    [ "$want" -ne 5000 ] && args=(--port "$held")
    launch "$dir/out" "$dir/err" "${BASE_ENV[@]}" WAGBURY_DATA_DIR="$dir/data" BROWSER=true \
        "$BIN" --mode localhost "${args[@]}"
    local pid=$LAST_PID
    if ! eventually has_line "$dir/out" "Press Ctrl+C to stop."; then
        WHY="no start-up lines; stderr: $(head -c 400 "$dir/err")"
        stop_group "$pid"; stop_group "$holder"; return 1
    fi
    url=$(url_in "$dir/out")
    port=${url##*:}
    if [ -z "$port" ] || [ "$port" = "$held" ]; then
        WHY="printed address \"$url\" uses the taken port $held"
        stop_group "$pid"; stop_group "$holder"; return 1
    fi
    if ! eventually answers "$url/login"; then
        WHY="$url/login does not answer"
        stop_group "$pid"; stop_group "$holder"; return 1
    fi
    stop_group "$pid"
    stop_group "$holder"
}

# FLAG (-debug or --debug): the debug line first, and /debug answers.
case_debug_flag() {
    local flag=$1 dir="$WORK/debug$1" url code
    mkdir -p "$dir"
    launch "$dir/out" "$dir/err" "${BASE_ENV[@]}" WAGBURY_DATA_DIR="$dir/data" BROWSER=true \
        "$BIN" --mode localhost --port "$(free_port)" "$flag"
    local pid=$LAST_PID
    if ! eventually has_line "$dir/out" "Press Ctrl+C to stop."; then
        WHY="no start-up lines; stderr: $(head -c 400 "$dir/err")"
        stop_group "$pid"; return 1
    fi
    if [ "$(sed -n 1p "$dir/out")" != "[Wagbury CRM] Debug mode ON — /debug console enabled." ]; then
        WHY="first line is \"$(sed -n 1p "$dir/out")\""
        stop_group "$pid"; return 1
    fi
    url=$(url_in "$dir/out")
    if ! eventually answers "$url/login"; then
        WHY="$url/login does not answer"
        stop_group "$pid"; return 1
    fi
    code=$(http_code "$url/debug")
    if [ "$code" != 200 ]; then
        WHY="/debug answered $code"
        stop_group "$pid"; return 1
    fi
    stop_group "$pid"
}

# A command line the program refuses (or --help): the exit status, the
# stream the text goes to, and that nothing was started.
case_refused_command_line() {
    local want_status=$1 stream=$2 text=$3 dir="$WORK/refused-$RANDOM" rec
    shift 3
    mkdir -p "$dir"
    rec=$(make_recorder "$dir/opened")
    launch "$dir/out" "$dir/err" "${BASE_ENV[@]}" WAGBURY_DATA_DIR="$dir/data" BROWSER="$rec" "$BIN" "$@"
    local pid=$LAST_PID
    await_exit "$pid"
    stop_group "$pid"
    if [ "$STATUS" != "$want_status" ]; then
        WHY="exit status $STATUS, wanted $want_status"
        return 1
    fi
    if ! grep -qF -- "$text" "$dir/$stream"; then
        WHY="\"$text\" not on std$stream: $(head -c 300 "$dir/out") | $(head -c 300 "$dir/err")"
        return 1
    fi
    if [ -e "$dir/data" ] || [ -e "$dir/opened" ]; then
        WHY="something was started: the data folder or the browser"
        return 1
    fi
}

# SIGINT stops browser mode cleanly (status 0). LINGER > 0: the signal comes
# while the browser opener is still running (xdg-open stays in the
# foreground for as long as a freshly started browser does).
case_sigint_stops_browser_mode() {
    local linger=$1 dir="$WORK/sigint-$1" rec
    mkdir -p "$dir"
    rec=$(make_recorder "$dir/opened" "$linger")
    launch "$dir/out" "$dir/err" "${BASE_ENV[@]}" WAGBURY_DATA_DIR="$dir/data" BROWSER="$rec" \
        "$BIN" --mode localhost --port "$(free_port)"
    local pid=$LAST_PID
    if ! eventually non_empty "$dir/opened"; then
        WHY="the browser was never opened; stderr: $(head -c 400 "$dir/err")"
        stop_group "$pid"; return 1
    fi
    if [ "$linger" -eq 0 ]; then
        # Let the opener return before the signal comes.
        eventually browser_opener_done "$pid"
    fi
    kill -INT "$pid"
    await_exit "$pid"
    stop_group "$pid"
    if [ "$STATUS" != 0 ]; then
        WHY="exit status $STATUS after SIGINT"
        return 1
    fi
}
# True once no xdg-open runs under PID any more.
browser_opener_done() { ! pgrep -P "$1" >/dev/null 2>&1; }

# Started without standard streams, the program still serves; nothing it
# prints lands in the files it opens.
case_without_standard_streams() {
    local variant=$1 dir="$WORK/nostreams-$1" port url
    mkdir -p "$dir"
    port=$(free_port)
    url="http://127.0.0.1:$port"
    if [ "$variant" = all ]; then
        setsid "${BASE_ENV[@]}" WAGBURY_DATA_DIR="$dir/data" BROWSER=true \
            "$BIN" --mode localhost --port "$port" -debug <&- >&- 2>&- &
    else
        setsid "${BASE_ENV[@]}" WAGBURY_DATA_DIR="$dir/data" BROWSER=true \
            "$BIN" --mode localhost --port "$port" -debug </dev/null >&- 2>&- &
    fi
    local pid=$!
    STARTED+=("$pid")
    if ! eventually answers "$url/login"; then
        WHY="$url/login does not answer"
        stop_group "$pid"; return 1
    fi
    if [ "$(head -c 15 "$dir/data/crm.db")" != "SQLite format 3" ]; then
        WHY="crm.db is not a database"
        stop_group "$pid"; return 1
    fi
    if ! grep -qxE '[0-9a-f]{64}' "$dir/data/session.key"; then
        WHY="session.key holds more than the key: $(head -c 200 "$dir/data/session.key")"
        stop_group "$pid"; return 1
    fi
    if grep -rl 'Wagbury CRM\]' "$dir/data" >/dev/null 2>&1; then
        WHY="console text was written into $(grep -rl 'Wagbury CRM\]' "$dir/data" | head -n 1)"
        stop_group "$pid"; return 1
    fi
    stop_group "$pid"
}

# ---- desktop mode ------------------------------------------------------------

HAVE_XVFB=0
command -v xvfb-run >/dev/null 2>&1 && HAVE_XVFB=1
HAVE_XWININFO=0
command -v xwininfo >/dev/null 2>&1 && HAVE_XWININFO=1
HAVE_IMPORT=0
command -v import >/dev/null 2>&1 && HAVE_IMPORT=1

# Runs inside xvfb-run: starts the program, waits for its windows, takes a
# screenshot, notes whether the program is still up, then ends it.
cat >"$WORK/in_xvfb.sh" <<'EOF'
#!/usr/bin/env bash
bin=$1 dir=$2 deadline=$3
shift 3
"$bin" "$@" >"$dir/out" 2>"$dir/err" &
app=$!
want_console=0
for a in "$@"; do [[ $a == -debug || $a == --debug ]] && want_console=1; done
windows_up() {
    if command -v xwininfo >/dev/null 2>&1; then
        xwininfo -root -tree >"$dir/tree.txt" 2>/dev/null || return 1
        grep -qE '"Wagbury CRM": .* 1280x800\+' "$dir/tree.txt" || return 1
        [ $want_console = 0 ] || grep -q '"Wagbury CRM — Debug Console": ' "$dir/tree.txt"
    else
        grep -q 'Opening desktop window' "$dir/out"
    fi
}
for ((i = 0; i < deadline * 10; i++)); do
    kill -0 "$app" 2>/dev/null || break
    windows_up && break
    sleep 0.1
done
# Give the pages a moment to paint; the screenshot is for people to look at.
sleep 2
command -v import >/dev/null 2>&1 && import -window root "$dir/shot.png" 2>"$dir/import.err"
command -v xwininfo >/dev/null 2>&1 && xwininfo -root -tree >"$dir/tree.txt" 2>/dev/null
kill -0 "$app" 2>/dev/null && echo up >"$dir/alive"
kill "$app" 2>/dev/null
wait "$app"
exit 0
EOF

# run_xvfb DIR COMMAND... : COMMAND under a fresh X server, its output in
# DIR/xvfb.out and DIR/xvfb.err; its exit status (as xvfb-run passes it on)
# is left in DIR/status.
run_xvfb() {
    local dir=$1
    shift
    launch "$dir/xvfb.out" "$dir/xvfb.err" "${BASE_ENV[@]}" WAGBURY_DATA_DIR="$dir/data" BROWSER=true \
        timeout -k 5 "$XVFB_TIMEOUT" xvfb-run -a -s "-screen 0 1400x1000x24" "$@"
    local pid=$LAST_PID status i
    for ((i = 0; i < (XVFB_TIMEOUT + 10) * 10; i++)); do
        process_gone "$pid" && break
        sleep 0.1
    done
    if process_gone "$pid"; then
        wait "$pid" 2>/dev/null
        status=$?
    else
        status=running
    fi
    stop_group "$pid"
    echo "$status" >"$dir/status"
}

case_desktop_window() {
    local flag=${1:-} dir="$WORK/desktop${1:-}" url
    mkdir -p "$dir"
    if [ $HAVE_XVFB = 0 ]; then
        WHY="xvfb-run is not installed"
        return 1
    fi
    local args=(--port "$(free_port)")
    [ -n "$flag" ] && args+=("$flag")
    run_xvfb "$dir" bash "$WORK/in_xvfb.sh" "$BIN" "$dir" "$DEADLINE" "${args[@]}"
    if [ "$(cat "$dir/status")" != 0 ]; then
        WHY="the run under xvfb-run ended with $(cat "$dir/status"): $(head -c 400 "$dir/xvfb.err")"
        return 1
    fi
    url=$(url_in "$dir/out")
    if ! has_line "$dir/out" "[Wagbury CRM] Starting server on $url ..." || [ -z "$url" ]; then
        WHY="no \"Starting server on\" line: $(head -c 400 "$dir/out")"
        return 1
    fi
    if ! grep -qxF "[Wagbury CRM] Opening desktop window..." "$dir/out"; then
        WHY="no \"Opening desktop window...\" line; stderr: $(head -c 400 "$dir/err")"
        return 1
    fi
    if [ -n "$flag" ] && [ "$(sed -n 1p "$dir/out")" != "[Wagbury CRM] Debug mode ON — /debug console enabled." ]; then
        WHY="no debug line first"
        return 1
    fi
    if [ ! -e "$dir/alive" ]; then
        WHY="the program did not stay up; stderr: $(head -c 400 "$dir/err")"
        return 1
    fi
    if [ $HAVE_IMPORT = 1 ] && [ ! -s "$dir/shot.png" ]; then
        WHY="the screenshot is empty: $(head -c 200 "$dir/import.err")"
        return 1
    fi
    if [ $HAVE_XWININFO = 1 ]; then
        if ! grep -qE '"Wagbury CRM": .* 1280x800\+' "$dir/tree.txt"; then
            WHY="no 1280x800 window titled \"Wagbury CRM\""
            return 1
        fi
        if [ -n "$flag" ]; then
            if ! grep -qE '"Wagbury CRM — Debug Console": .* 820x760\+' "$dir/tree.txt"; then
                WHY="no 820x760 window titled \"Wagbury CRM — Debug Console\""
                return 1
            fi
        elif grep -q 'Debug Console' "$dir/tree.txt"; then
            WHY="a debug console window opened without --debug"
            return 1
        fi
    fi
}

# No display at all: the window component cannot start.
case_desktop_without_display() {
    local dir="$WORK/nodisplay"
    mkdir -p "$dir"
    launch "$dir/out" "$dir/err" "${BASE_ENV[@]}" WAGBURY_DATA_DIR="$dir/data" BROWSER=true \
        "$BIN" --port "$(free_port)"
    local pid=$LAST_PID
    await_exit "$pid"
    stop_group "$pid"
    if [ "$STATUS" != 1 ]; then
        WHY="exit status $STATUS, wanted 1"
        return 1
    fi
    three_line_error "$dir/err"
}

# The program copied alone into an empty folder: no libwagbury_window.so
# beside it.
case_desktop_without_window_module() {
    local dir="$WORK/nomodule"
    mkdir -p "$dir/alone"
    if [ $HAVE_XVFB = 0 ]; then
        WHY="xvfb-run is not installed"
        return 1
    fi
    cp "$BIN" "$dir/alone/wagburycrm"
    run_xvfb "$dir" "$dir/alone/wagburycrm" --port "$(free_port)"
    if [ "$(cat "$dir/status")" != 1 ]; then
        WHY="exit status $(cat "$dir/status"), wanted 1; stderr: $(head -c 300 "$dir/xvfb.err")"
        return 1
    fi
    three_line_error "$dir/xvfb.err"
}

# ---- the run -------------------------------------------------------------------

run_case "browser mode: start-up lines, data folder, browser opened once the server answers" \
    case_browser_mode_first_start
run_case "port 5000 taken: another port is printed and serves /login" case_taken_port 5000
run_case "--port of a taken port: another port is printed and serves /login" case_taken_port 0
run_case "-debug: debug line and /debug answers 200" case_debug_flag -debug
run_case "--debug: debug line and /debug answers 200" case_debug_flag --debug
run_case "--mode browser: usage error, status 2, nothing started" \
    case_refused_command_line 2 err "usage" --mode browser
run_case "--port abc: usage error, status 2, nothing started" \
    case_refused_command_line 2 err "usage" --mode localhost --port abc
run_case "unknown option: usage error, status 2, nothing started" \
    case_refused_command_line 2 err "usage" --mode localhost --frobnicate
run_case "--help: help text, status 0, nothing started" \
    case_refused_command_line 0 out "Wagbury CRM launcher" --mode localhost --help
run_case "SIGINT stops browser mode with status 0" case_sigint_stops_browser_mode 0
run_case "SIGINT while the browser is still being opened stops with status 0" \
    case_sigint_stops_browser_mode 30
run_case "no stdout/stderr: still serves /login" case_without_standard_streams out-err
run_case "no stdin/stdout/stderr: still serves /login" case_without_standard_streams all
run_case "desktop mode under Xvfb: start-up lines, window up, screenshot" case_desktop_window
run_case "desktop mode --debug under Xvfb: main window and debug console" case_desktop_window --debug
run_case "desktop mode without a display: status 1, three-line error" case_desktop_without_display
run_case "desktop mode without the window module: status 1, three-line error" \
    case_desktop_without_window_module

[ $HAVE_XWININFO = 1 ] || echo "note: xwininfo (x11-utils) not installed; window titles were not checked"
[ $HAVE_IMPORT = 1 ] || echo "note: import (imagemagick) not installed; no screenshots were taken"
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
