# Sourced by the benchmark scripts. Needs `work` (a scratch directory) and the
# array `pids` (what the caller's cleanup kills).

# Starts Xvfb on a display it picks itself and sets XVFB_DISPLAY (":N").
start_xvfb() {
  local size=$1 out
  out="$(mktemp "$work/display.XXXXXX")"
  Xvfb -displayfd 9 -screen 0 "$size" -nolisten tcp 9>"$out" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  XVFB_DISPLAY=":$(head -1 "$out")"
}

# An Xvfb desktop with openbox and a tint2 tray, DISPLAY set; returns once
# tint2 has its window.
start_tray_desktop() {
  start_xvfb "$1"
  export DISPLAY="$XVFB_DISPLAY"
  openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
  HOME="$work" tint2 >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 100); do xdotool search --class tint2 >/dev/null 2>&1 && break; sleep 0.05; done
}

# Peak resident memory (kB) of one run of "$@", or FAILED when it exits non-zero.
max_rss_kb() {
  /usr/bin/time -f '%x %M' "$@" 2>&1 >/dev/null | tail -1 |
    awk '{ if ($1 == "0") print $2; else print "FAILED" }'
}
