#pragma once
// PipeWire's one set-up per process, shared by the screen capture and the audio capture.

namespace morvish {

// pw_init once for the whole process; later calls do nothing.
void init_pipewire();

}  // namespace morvish
