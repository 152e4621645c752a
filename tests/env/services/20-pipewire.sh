# PipeWire with a null sink as the default output and a virtual microphone.
mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$XDG_CONFIG_HOME/wireplumber"
cp "$here/pipewire/morvish-test.conf" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/"
cp -r "$here/wireplumber/." "$XDG_CONFIG_HOME/wireplumber/"
pipewire > "$dir/logs/pipewire.log" 2>&1 &
track $! pipewire
wait_for "pipewire" 100 pw-cli info 0
wireplumber > "$dir/logs/wireplumber.log" 2>&1 &
track $! wireplumber
sink_is_default() {
    pw-metadata -n default 0 default.audio.sink 2>/dev/null | grep -q morvish_test_sink
}
source_is_default() {
    pw-metadata -n default 0 default.audio.source 2>/dev/null | grep -q morvish_test_mic
}
wait_for "wireplumber" 100 pw-metadata -n default 0
# Pin the defaults so that the loopback's own sink never becomes the output.
pw-metadata -n default 0 default.configured.audio.sink '{ "name": "morvish_test_sink" }' >/dev/null
pw-metadata -n default 0 default.configured.audio.source '{ "name": "morvish_test_mic" }' >/dev/null
wait_for "the default sink" 100 sink_is_default
wait_for "the default source" 100 source_is_default
