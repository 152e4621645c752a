# A session bus with no service folders: nothing starts by itself.
sed "s|@BUS@|$dir/run/bus|" "$here/dbus-session.conf" > "$dir/dbus.conf"
dbus-daemon --config-file="$dir/dbus.conf" --nofork --nopidfile > "$dir/logs/dbus.log" 2>&1 &
track $! dbus-daemon
wait_for "the session bus" 50 dbus-send --session --dest=org.freedesktop.DBus --print-reply \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId
