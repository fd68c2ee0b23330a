// The reverb of mix channel 0: a low-passed mono send into four parallel feedback combs and two
// all-pass filters a side, mixed 25 % dry and 75 % wet, then two one-pole filters a side. The
// filter memory lives here and carries from block to block.
#pragma once
#include "core/types.h"

namespace Lumbra::Core::Audio::Reverb
{
// Clears every delay line and filter memory.
void reset();
// Processes `frames` interleaved stereo frames in place.
void process(float* samples, u32 frames);
} // namespace Lumbra::Core::Audio::Reverb
