# A virtual X display for the desktop peers (notification daemon, tray host).
Xvfb "$DISPLAY" -screen 0 1280x720x24 -nolisten tcp -noreset > "$dir/logs/xvfb.log" 2>&1 &
track $! Xvfb
wait_for "the X display" 100 xdpyinfo
