#pragma once
// Confirmation sounds: two built-in WAV files, scaled to the volume and played by
// `pw-play` reading from a pipe, on a thread of their own.
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace morvish {

// Raised by every play_sound; a sound thread plays its next sound only while the counter
// still holds its own number, so a newer sound silences an older one.
extern std::atomic<uint64_t> sound_generation;

// The built-in sounds (16-bit PCM): 0.24 s mono at 22,050 Hz, and 0.8 s stereo at 44,100 Hz.
const std::vector<uint8_t>& saved_sound();
const std::vector<uint8_t>& bonus_sound();

// A copy with every sample of a 16-bit PCM file times min(volume, 100) / 100; any other
// file comes back unchanged.
std::vector<uint8_t> scale_wav_volume(std::span<const uint8_t> wav, uint32_t volume);

// The saved sound, with the bonus sound after it about once in twenty times.
void play_confirmation_sound(uint32_t volume);
// Plays the saved sound (and the bonus sound) on a new thread; returns at once.
void play_sound(uint32_t volume, bool bonus);

}  // namespace morvish
