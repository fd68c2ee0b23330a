// The sound output device: SDL's default playback device, signed 16-bit stereo at 44100 Hz,
// fed by queueing whole blocks (no callback). The mixer thread is its only user.
#pragma once
#include "core/types.h"

namespace Lumbra::Core::Platform
{
// Opens the default device; false (with SDL's reason in `error`, at least 256 bytes) when there
// is none.
bool open_audio_output(u32 sample_rate, char* error, size_t error_size);
void close_audio_output();
bool audio_output_open();
// Bytes queued at the device and not yet played.
u32 queued_audio_bytes();
// Appends interleaved 16-bit stereo frames to the device's queue.
bool queue_audio(const std::int16_t* samples, u32 bytes);
} // namespace Lumbra::Core::Platform
