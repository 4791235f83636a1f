#!/usr/bin/env bash
# The real window under Xvfb, on a private session bus (run under dbus-run-session) with a
# stand-in StatusNotifier watcher: a hidden start shows nothing, a second start shows the window
# with the page drawn in it (a screenshot is kept), closing the window hides it, "--quit" ends the
# running instance, a Russian desktop gets the Russian interface, and the Projects page draws its
# cards and the Settings page its panels (two more screenshots). Without a notification-area
# host the program never becomes invisible: a hidden start shows the window minimized, closing
# keeps it shown, and a host that leaves brings a hidden window back. The Background panel is
# kept with and without a host in both languages.
# Usage: window_test.sh <quorvel program> <folder for the screenshot> <standin_watcher program>
set -euo pipefail
program=$1
artifacts=$2
standin=$3
mkdir -p "$artifacts" "$artifacts/ui"
work=$(mktemp -d)
xvfb_pid=""
app_pid=""
watcher_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/app.err" ] && sed 's/^/  app: /' "$work/app.err" >&2; exit 1; }
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "run under dbus-run-session"

# start_watcher host|none: a stand-in StatusNotifier watcher on the bus, with or without a host.
start_watcher() {
  stop_watcher
  "$standin" "$1" >"$work/watcher.out" 2>&1 &
  watcher_pid=$!
  local deadline=$((SECONDS + 10))
  until grep -qs ready "$work/watcher.out"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the stand-in watcher did not start"
    sleep 0.1
  done
}
stop_watcher() {
  if [ -n "$watcher_pid" ]; then
    kill "$watcher_pid" 2>/dev/null || true
    wait "$watcher_pid" 2>/dev/null || true
    watcher_pid=""
  fi
}
start_watcher host

# A display of our own; Xvfb names it on the descriptor we give it.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 10 display <&3 || fail "Xvfb did not start"
export DISPLAY=":$display"
export WEBKIT_A11Y_BUS_ADDRESS=
export BACKUP_DATA_DIR="$work/data" BACKUP_SECRETS=file
export LANGUAGE=en

# The id of the visible main window, or nothing. xdotool ends with status 1 while no window
# matches, which must not end the script under errexit and pipefail: a window that is not mapped
# yet is an ordinary moment, and only a deadline decides that it failed.
visible_window() { { xdotool search --onlyvisible --name '^Quorvel$' 2>/dev/null || true; } | head -n 1; }

# wait_for SECONDS MESSAGE COMMAND...: runs COMMAND every 0.1 s until it succeeds, or fails the
# test with MESSAGE when SECONDS have passed.
wait_for() {
  local limit=$1 message=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$message (waited ${limit} s)"
    sleep 0.1
  done
}
window_shown() { [ -n "$(visible_window)" ]; }
window_hidden() { [ -z "$(visible_window)" ]; }
app_ended() { ! kill -0 "$app_pid" 2>/dev/null; }

"$program" --hidden >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
# The instance is up once its data folder has its key; give the window time to appear if it would.
wait_for 10 "the hidden instance did not start" test -f "$work/data/keys/id_ed25519"
sleep 2
kill -0 "$app_pid" 2>/dev/null || fail "the hidden instance ended"
[ -z "$(visible_window)" ] || fail "--hidden showed a window"

# A second start hands over and ends with status 0; the running instance shows its window.
timeout 10 "$program" || fail "the second start did not end with status 0"
wait_for 10 "the second start did not show the window" window_shown
win=$(visible_window)
geometry=$(xdotool getwindowgeometry "$win" | awk '/Geometry/ {print $2}')
[ "$geometry" = "1180x760" ] || fail "window size is $geometry, not 1180x760"

# The page is drawn once the sidebar's colour (#12151c) appears left of the content (#0f1117).
shot="$artifacts/window.png"
drawn=""
for _ in $(seq 60); do
  import -window "$win" "$shot" 2>/dev/null || true
  if [ -f "$shot" ]; then
    side=$(convert "$shot" -format '%[pixel:p{100,400}]' info: 2>/dev/null || true)
    main=$(convert "$shot" -format '%[pixel:p{700,400}]' info: 2>/dev/null || true)
    if [ "$side" = "srgb(18,21,28)" ] && [ "$main" = "srgb(15,17,23)" ]; then drawn=1; break; fi
  fi
  sleep 0.5
done
[ -n "$drawn" ] || fail "the page was not drawn (sidebar pixel: ${side:-none}, content pixel: ${main:-none})"
grep -q '"language": "en"' "$work/data/config.json" || fail "the page did not store its language"

# Closing the window only hides it: the program stays in the notification area, and the next
# start brings the window back.
python3 "$(dirname "$0")/close_window.py" "$win" || fail "could not ask the window to close"
wait_for 5 "closing did not hide the window" window_hidden
kill -0 "$app_pid" 2>/dev/null || fail "closing the window ended the program"
timeout 10 "$program" || fail "the third start did not end with status 0"
wait_for 10 "the window did not come back" window_shown

timeout 10 "$program" --quit || fail "--quit did not end with status 0"
wait_for 10 "the running instance did not quit" app_ended
wait "$app_pid" || fail "the running instance ended with status $?"
app_pid=""

# The page's first language follows the desktop's, also where the C library lacks the locale.
export BACKUP_DATA_DIR="$work/data-ru" LANGUAGE= LC_ALL= LANG=ru_RU.UTF-8
"$program" --hidden >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_for 15 "a Russian desktop did not get the Russian interface" grep -qs '"language": "ru"' "$work/data-ru/config.json"
timeout 10 "$program" --quit || fail "--quit did not end with status 0"
wait_for 60 "the running instance did not quit" app_ended
wait "$app_pid" || fail "the running instance ended with status $?"
app_pid=""
# Without a notification-area host the program never becomes invisible. With no watcher on the
# bus, a hidden start waits for a host a few seconds, then shows the window minimized (asked for
# before mapping, so a window manager maps it iconic), and closing it keeps it shown.
stop_watcher
export BACKUP_DATA_DIR="$work/data-notray" LANGUAGE=en LANG=C.UTF-8
"$program" --hidden >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_for 10 "the hidden instance did not start" test -f "$work/data-notray/keys/id_ed25519"
sleep 2
[ -z "$(visible_window)" ] || fail "a hidden start without a host showed the window at once"
wait_for 20 "a hidden start without a host stayed invisible" window_shown
win=$(visible_window)
xprop -id "$win" WM_HINTS | grep -q "Initial state is Iconic State" ||
  fail "the window was not shown minimized: $(xprop -id "$win" WM_HINTS)"
python3 "$(dirname "$0")/close_window.py" "$win" || fail "could not ask the window to close"
sleep 1
window_shown || fail "closing hid the window although no notification-area icon shows"
# A host registers: closing hides the window again (asked until the program has heard of the
# host). When the host leaves, the hidden window comes back by itself.
start_watcher none
kill -USR1 "$watcher_pid"
hidden=""
for _ in $(seq 20); do
  python3 "$(dirname "$0")/close_window.py" "$win" || true
  sleep 0.5
  if window_hidden; then hidden=1; break; fi
done
[ -n "$hidden" ] || fail "closing did not hide the window once a host was there"
kill -USR2 "$watcher_pid"
wait_for 15 "the hidden window did not come back when the host left" window_shown
timeout 10 "$program" --quit || fail "--quit did not end with status 0"
wait_for 60 "the running instance did not quit" app_ended
wait "$app_pid" || fail "the running instance ended with status $?"
app_pid=""
start_watcher host

# A data folder with servers and projects: the Projects page draws its cards in the window (two
# spots inside the first row of cards have the cards' colour, #181c25); the screenshot is kept.
export BACKUP_DATA_DIR="$work/data-projects" LANGUAGE=en LANG=C.UTF-8
mkdir -p "$BACKUP_DATA_DIR"
node "$(dirname "$0")/../e2e/fixture.mjs" en "$work/backups" >"$BACKUP_DATA_DIR/config.json"
"$program" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_for 15 "the window with projects did not show" window_shown
win=$(visible_window)
projects_shot="$artifacts/window-projects.png"
drawn=""
for _ in $(seq 60); do
  import -window "$win" "$projects_shot" 2>/dev/null || true
  if [ -f "$projects_shot" ]; then
    left=$(convert "$projects_shot" -format '%[pixel:p{600,240}]' info: 2>/dev/null || true)
    right=$(convert "$projects_shot" -format '%[pixel:p{1060,240}]' info: 2>/dev/null || true)
    if [ "$left" = "srgb(24,28,37)" ] && [ "$right" = "srgb(24,28,37)" ]; then drawn=1; break; fi
  fi
  sleep 0.5
done
[ -n "$drawn" ] || fail "the project cards were not drawn (pixels: ${left:-none}, ${right:-none})"
# The sidebar's third item opens Snapshots: the first project's button is marked (#1f2430) in the
# left column, and the page's background (#0f1117) shows below the empty list.
xdotool mousemove --window "$win" 100 165 click 1
snapshots_shot="$artifacts/window-snapshots.png"
drawn=""
for _ in $(seq 60); do
  import -window "$win" "$snapshots_shot" 2>/dev/null || true
  if [ -f "$snapshots_shot" ]; then
    chosen=$(convert "$snapshots_shot" -format '%[pixel:p{400,90}]' info: 2>/dev/null || true)
    below=$(convert "$snapshots_shot" -format '%[pixel:p{1120,600}]' info: 2>/dev/null || true)
    if [ "$chosen" = "srgb(31,36,48)" ] && [ "$below" = "srgb(15,17,23)" ]; then drawn=1; break; fi
  fi
  sleep 0.5
done
[ -n "$drawn" ] || fail "the Snapshots page was not drawn (pixels: ${chosen:-none}, ${below:-none})"
# The sidebar's last item opens Settings: its first panel (#181c25) starts under the title, and
# right of the panels the page's background (#0f1117) shows.
xdotool mousemove --window "$win" 100 728 click 1
settings_shot="$artifacts/window-settings.png"
drawn=""
for _ in $(seq 60); do
  import -window "$win" "$settings_shot" 2>/dev/null || true
  if [ -f "$settings_shot" ]; then
    panel=$(convert "$settings_shot" -format '%[pixel:p{600,130}]' info: 2>/dev/null || true)
    beside=$(convert "$settings_shot" -format '%[pixel:p{1120,130}]' info: 2>/dev/null || true)
    if [ "$panel" = "srgb(24,28,37)" ] && [ "$beside" = "srgb(15,17,23)" ]; then drawn=1; break; fi
  fi
  sleep 0.5
done
[ -n "$drawn" ] || fail "the Settings page was not drawn (pixels: ${panel:-none}, ${beside:-none})"
timeout 10 "$program" --quit || fail "--quit did not end with status 0"
wait_for 60 "the running instance did not quit" app_ended
wait "$app_pid" || fail "the running instance ended with status $?"
app_pid=""

# The Background panel of Settings with and without a notification-area host, in both languages:
# without one it says so (kept as screenshots for a look).
for lang in en ru; do
  for tray in host none; do
    start_watcher "$tray"
    export BACKUP_DATA_DIR="$work/bg-$lang-$tray" LANGUAGE=$lang LANG=C.UTF-8
    mkdir -p "$BACKUP_DATA_DIR"
    node "$(dirname "$0")/../e2e/fixture.mjs" "$lang" "$work/backups" >"$BACKUP_DATA_DIR/config.json"
    "$program" >"$work/app.out" 2>"$work/app.err" &
    app_pid=$!
    wait_for 15 "the window did not show ($lang, $tray)" window_shown
    win=$(visible_window)
    bg_shot="$artifacts/ui/settings-background-$lang-$tray.png"
    drawn=""
    for _ in $(seq 60); do
      xdotool mousemove --window "$win" 100 728 click 1
      import -window "$win" "$bg_shot" 2>/dev/null || true
      if [ -f "$bg_shot" ]; then
        panel=$(convert "$bg_shot" -format '%[pixel:p{600,130}]' info: 2>/dev/null || true)
        if [ "$panel" = "srgb(24,28,37)" ]; then drawn=1; break; fi
      fi
      sleep 0.5
    done
    [ -n "$drawn" ] || fail "the Settings page was not drawn ($lang, $tray)"
    sleep 2  # the panels fill in as their answers arrive
    import -window "$win" "$bg_shot"
    timeout 10 "$program" --quit || fail "--quit did not end with status 0"
    wait_for 60 "the running instance did not quit" app_ended
    wait "$app_pid" || fail "the running instance ended with status $?"
    app_pid=""
  done
done
stop_watcher
echo "window test passed; screenshots in $shot, $projects_shot, $snapshots_shot and $settings_shot"
echo "Background panel: $artifacts/ui/settings-background-{en,ru}-{host,none}.png"
