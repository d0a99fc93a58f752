#!/usr/bin/env bash
# Takes docs/notification.png: the real binary grades mousepad's selection
# through the grade shortcut on a private Xvfb desktop, and dunst, on a
# private session bus, draws the notification it sends.
# Needs: Xvfb openbox tint2 dunst mousepad xdotool imagemagick; a built tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/docs/notification.png}"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

exec 5> >(cat > "$work/display")
Xvfb -displayfd 5 -screen 0 1280x800x24 >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")" HOME="$work/home"
mkdir -p "$HOME/.brindo"; echo shot-key > "$HOME/.brindo/key"
openbox >/dev/null 2>&1 & pids+=($!)
tint2 >/dev/null 2>&1 & pids+=($!)
dbus-daemon --session --fork --print-address=1 --print-pid=3 >"$work/bus" 3>"$work/bus.pid"
pids+=("$(cat "$work/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus")"
cat > "$work/dunstrc" <<'CONF'
[global]
    font = DejaVu Sans 10
    width = 380
    offset = 12x12
    origin = top-right
    max_icon_size = 48
    padding = 12
    horizontal_padding = 12
    frame_width = 1
    corner_radius = 10
    format = "<b>%s</b>\n%b"
[urgency_normal]
    background = "#2c2c2e"
    foreground = "#f2f2f7"
    frame_color = "#48484a"
    timeout = 0
CONF
dunst -config "$work/dunstrc" >/dev/null 2>&1 & pids+=($!)
python3 "$root/tests/fake_eval_service.py" > "$work/port" & pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
printf 'Q3 summary\n\nRevenue rose 12%% because two large renewals closed early.\n' > "$work/report.txt"
mousepad "$work/report.txt" >/dev/null 2>&1 & pids+=($!)
BRINDO_APP_NO_OPEN=1 BRINDO_APP_NO_PERSIST=1 BRINDO_API_BASE="http://127.0.0.1:$(head -1 "$work/port")" \
  "$root/build/bin/varnhold" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do xdotool search --onlyvisible --class mousepad >/dev/null 2>&1 && break; sleep 0.1; done
sleep 3 # the tray and the first refresh
xdotool search --onlyvisible --class mousepad | head -1 | xargs -I{} xdotool windowactivate --sync {}
xdotool key --clearmodifiers ctrl+a
xdotool key --clearmodifiers ctrl+alt+g
for _ in $(seq 100); do xdotool search --onlyvisible --class Dunst >/dev/null 2>&1 && break; sleep 0.1; done
sleep 0.5
import -window root "$work/root.png"
convert "$work/root.png" -crop 420x110+850+0 +repage "$out"
echo "notification -> $out"
