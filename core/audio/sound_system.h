// The sound system's lifetime: start-up (queues, effects, the output device, the mixer thread)
// and shutdown, and the mixer thread itself, which mixes one block after another at the lowest
// thread priority and hands each to the device, keeping at most three blocks queued there.
// Without a device the thread keeps mixing at the device's pace, one block per 45.35 ms.
#pragma once
#include "core/types.h"

namespace Lumbra::Core::Audio
{
// Start-up: logs "Initializing sound system...", reserves the command and report queues, loads every sound
// effect, opens the output device
// ("WaveOut sound backend initialized..." or the no-device warning) and starts the mixer thread.
void init_sound_system();
// Stops and joins the mixer thread, closes the device and drops every instance.
void shutdown_sound_system();

// Loads every effect file again while the mixer thread pauses; looping instances go on with the
// new definitions under their ids.
void reload_sound_effects();

// Opens the output device when it is not open yet and starts the thread; nothing when running.
void start_mixer_thread();
// Clears the running flag and joins; the device stays open for the next start.
void stop_mixer_thread();
bool mixer_thread_running();
// Blocks mixed by the thread since the process started.
u64 mixed_block_count();
} // namespace Lumbra::Core::Audio
