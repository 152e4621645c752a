# The real xdg-desktop-portal frontend with our ScreenCast test backend
# (tests/env/portal), and the permission store that keeps restore tokens.
/usr/libexec/xdg-permission-store --replace > "$dir/logs/permission-store.log" 2>&1 &
track $! xdg-permission-store
wait_for "xdg-permission-store" 100 dbus-send --session --print-reply \
    --dest=org.freedesktop.impl.portal.PermissionStore /org/freedesktop/impl/portal/PermissionStore \
    org.freedesktop.DBus.Peer.Ping
/usr/bin/python3 "$here/portal/screencast-backend.py" > "$dir/logs/portal-backend.log" 2>&1 &
track $! portal-backend
wait_for "the ScreenCast test backend" 100 dbus-send --session --print-reply \
    --dest=org.freedesktop.impl.portal.desktop.morvish /org/morvish/TestPortal \
    org.morvish.TestPortal.Reset
# The frontend reads the backends' properties once, at its start: the backend runs first.
XDG_DESKTOP_PORTAL_DIR="$here/portal" XDG_CURRENT_DESKTOP=morvish-test \
    /usr/libexec/xdg-desktop-portal --replace > "$dir/logs/portal.log" 2>&1 &
track $! xdg-desktop-portal
portal_ready() {
    dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
        /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.portal.ScreenCast string:version
}
wait_for "xdg-desktop-portal" 100 portal_ready
