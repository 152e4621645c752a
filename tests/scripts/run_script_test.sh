#!/usr/bin/env bash
# The README's run command on the checkout under test, typed the way a user does: it installs
# what is missing, builds the release tree and runs morvish with the arguments given.
#   run_script_test.sh save <checkout>       `./scripts/run save` with no instance running
#   run_script_test.sh instance <checkout>   `./scripts/run` starts the background instance
# Both run in a private world: their own home, configuration and runtime folders, a session
# bus of their own, and no GPU (an empty tmpfs over /dev/dri and /sys/class/drm in a private
# mount namespace), so that they never reach a real user's instance, files or desktop.
set -euo pipefail
mode=${1:?save or instance}
# The first run builds the release tree beside the other tests: at the lowest priority, it
# only takes the processors they leave idle.
renice -n 19 $$ >/dev/null
checkout=$(cd "${2:?checkout}" && pwd)

# The private mount namespace first: this script again, inside it.
if [ "${MORVISH_RUN_WORLD:-}" != 1 ]; then
    export MORVISH_RUN_WORLD=1
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare -m --propagation private "$0" "$@"
    fi
    exec unshare -r -m --propagation private "$0" "$@"
fi
for d in /dev/dri /sys/class/drm; do
    if [ -d "$d" ]; then mount -t tmpfs -o mode=755 morvish-nogpu "$d"; fi
done

world=$(mktemp -d /tmp/mvrun.XXXXXX)
bus_pid=""
instance=""
cleanup() {
    if [ -n "$instance" ] && kill -0 "$instance" 2>/dev/null; then
        kill -KILL "$instance" 2>/dev/null || true
    fi
    if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
    rm -rf "$world"
}
trap cleanup EXIT
mkdir -m 700 "$world/run"
mkdir "$world/home" "$world/config"

# Only what a user's shell would hold, and the build cache settings of a developer's machine.
envs=(PATH="$PATH" HOME="$world/home" XDG_RUNTIME_DIR="$world/run"
    XDG_CONFIG_HOME="$world/config" LANG=C.UTF-8)
while IFS='=' read -r name _; do
    case $name in CCACHE_* | CMAKE_C_COMPILER_LAUNCHER | CMAKE_CXX_COMPILER_LAUNCHER)
        envs+=("$name=${!name}") ;;
    esac
done < <(env)

fail() {
    echo "FAIL: $*" >&2
    echo "--- output of ./scripts/run:" >&2
    cat "$world/out" >&2 2>/dev/null || true
    exit 1
}

case $mode in
save)
    status=0
    (cd "$world/home" && env -i "${envs[@]}" "$checkout/scripts/run" save) \
        >"$world/out" 2>&1 </dev/null || status=$?
    [ "$status" -eq 1 ] || fail "status $status, expected 1"
    grep -qx 'Error: morvish is not running' "$world/out" || fail "no \"morvish is not running\""
    echo "./scripts/run save: \"morvish is not running\", status 1"
    ;;
instance)
    bus_pid=$(dbus-daemon --session --fork --print-pid --address="unix:path=$world/run/bus")
    envs+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$world/run/bus")
    (cd "$world/home" && exec env -i "${envs[@]}" "$checkout/scripts/run") \
        >"$world/out" 2>&1 </dev/null &
    instance=$!
    # The first run builds the release tree: no limit on that (the test's own timeout holds),
    # then the instance has a few seconds for its first start.
    line='[ERROR] recording could not be started: morvish on Linux supports AMD GPUs only, found: none'
    started=""
    while ! grep -qF "$line" "$world/out"; do
        kill -0 "$instance" 2>/dev/null || fail "./scripts/run ended before the instance failed to record"
        if [ -z "$started" ] && [ "$(readlink "/proc/$instance/exe" 2>/dev/null)" = \
            "$checkout/build/release/morvish" ]; then
            started=$SECONDS
        fi
        if [ -n "$started" ] && [ $((SECONDS - started)) -gt 30 ]; then
            fail "no \"$line\" within 30 s of the start"
        fi
        sleep 0.2
    done
    [ "$(readlink "/proc/$instance/exe")" = "$checkout/build/release/morvish" ] ||
        fail "the process that logged is not build/release/morvish"
    # It keeps running, and a client's save reaches it.
    sleep 2
    kill -0 "$instance" 2>/dev/null || fail "the instance ended after its failed start"
    (cd "$world/home" && env -i "${envs[@]}" "$checkout/build/release/morvish" save) \
        >"$world/client" 2>&1 </dev/null || fail "save: $(cat "$world/client")"
    for _ in $(seq 50); do
        grep -qF '[WARN] no clip saved: recording is not running' "$world/out" && break
        sleep 0.2
    done
    grep -qF '[WARN] no clip saved: recording is not running' "$world/out" ||
        fail "the instance did not take the save"
    kill -TERM "$instance"
    for _ in $(seq 50); do
        kill -0 "$instance" 2>/dev/null || break
        sleep 0.2
    done
    kill -0 "$instance" 2>/dev/null && fail "the instance did not end on SIGTERM"
    wait "$instance" || true
    instance=""
    echo "./scripts/run: the instance runs without a GPU and ends on SIGTERM"
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
