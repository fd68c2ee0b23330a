// The sound system's lifetime and the mixer thread.
#include "core/audio/sound_system.h"

#include "core/audio/mixer.h"
#include "core/audio/sound_analysis.h"
#include "core/audio/sound_effects.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform/audio_output.h"
#include "core/platform/platform.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace Lumbra::Core::Audio
{
namespace
{
// One block of interleaved 16-bit samples in bytes; the device queue is measured in these units.
constexpr u32 block_bytes = Mixer::block_samples * sizeof(Mixer::i16);
constexpr u32 max_queued_blocks = 3;
constexpr i64 block_ns = i64(Mixer::block_frames) * 1000000000 / Mixer::sample_rate; // 45.35 ms
// Bytes are 4 per frame; the integer division gives 1000000000 / 176400 = 5668 ns, slightly short
// of the exact 5668.9.
constexpr i64 ns_per_byte = 1000000000 / (i64(Mixer::sample_rate) * 4);

struct State
{
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<u64> blocks{0};
  // Makes the device open at most once across stop and start; only shutdown resets it, so the next
  // start opens it again.
  bool device_tried = false;
} state;

void open_device()
{
  char error[512] = {};
  if (Platform::open_audio_output(Mixer::sample_rate, error, sizeof(error)))
    Log::print_message(Log::Kind::Info, "WaveOut sound backend initialized...");
  else
    Log::print_message(Log::Kind::Warning,
                       "Failed to initialize WaveOut sound backend! No audio device available?");
}

// Sleeps until the device holds fewer than three blocks; the wait is the time the device needs to
// play what is queued beyond two blocks, so the thread never spins.
void wait_for_room()
{
  while (state.running.load())
  {
    const u32 queued = Platform::queued_audio_bytes();
    if (queued < max_queued_blocks * block_bytes)
      return;
    // Sleeps for the play time of what is queued beyond two blocks: with exactly three blocks
    // queued that is one block's play time. Sleeps last at least 1 ms, and the loop ends once
    // `running` is cleared.
    const i64 wait_ns = i64(queued - (max_queued_blocks - 1) * block_bytes) * ns_per_byte;
    Platform::sleep_ms(static_cast<u32>(std::max<i64>(1, wait_ns / 1000000)));
  }
}

void mixer_loop()
{
  Platform::set_thread_name("Mixer");
  Platform::set_lowest_thread_priority();
  // The buffers are allocated once per thread start and reused for every block.
  Array<float> master(Mixer::block_samples);
  Array<Mixer::i16> pcm(Mixer::block_samples);
  i64 next_block = Platform::now_ns();
  while (state.running.load())
  {
    Mixer::BlockStatistics statistics;
    Mixer::mix_block(master.data(), statistics);
    // The float master block is published before conversion, so the analysis sees the mix before
    // it is turned into 16-bit samples.
    publish_block(master.data(), statistics);
    Mixer::convert_to_pcm16(master.data(), pcm.data(), Mixer::block_samples);
    state.blocks.fetch_add(1);
    if (Platform::audio_output_open())
    {
      // With a device, the device's queue sets the pace; `continue` skips the clock path, so
      // next_block stays unchanged meanwhile.
      wait_for_room();
      Platform::queue_audio(pcm.data(), block_bytes);
      continue;
    }
    // No device: keep the device's pace on the clock.
    next_block += block_ns;
    const i64 now = Platform::now_ns();
    if (next_block < now - block_ns)
      next_block = now; // far behind (a debugger, a suspended process): do not catch up in a burst
    if (next_block > now)
      Platform::sleep_ms(static_cast<u32>(std::max<i64>(1, (next_block - now) / 1000000)));
  }
}
} // namespace

// The mixer and analysis state exist before the effects load, and the thread starts last, once
// everything it reads is ready.
void init_sound_system()
{
  LB_INFO("Initializing sound system...");
  Mixer::init();
  init_sound_analysis();
  load_sound_effects();
  start_mixer_thread();
}

// The thread is joined first, so nothing mixes while the device, the analysis and the mixer are
// torn down.
void shutdown_sound_system()
{
  stop_mixer_thread();
  Platform::close_audio_output();
  state.device_tried = false;
  shutdown_sound_analysis();
  Mixer::shutdown();
}

void reload_sound_effects()
{
  LB_INFO("Reloading sound effects...");
  // Remembers whether the thread ran, so a mixer stopped before the reload stays stopped
  // afterwards.
  const bool running = mixer_thread_running();
  stop_mixer_thread();
  // The effect list is replaced through the mixer while its thread is stopped, as the effects may
  // change only then.
  Mixer::reload_effects(&load_sound_effects);
  LB_INFO(" %u sound effects loaded...", sound_effect_count());
  if (running)
    start_mixer_thread();
}

void start_mixer_thread()
{
  // A second start while running does nothing and opens no second thread.
  if (state.running.load())
    return;
  if (!state.device_tried)
  {
    open_device();
    state.device_tried = true;
  }
  // The flag is set before the thread exists, so the loop's first check passes.
  state.running.store(true);
  state.thread = std::thread(mixer_loop);
}

void stop_mixer_thread()
{
  // Safe to call when stopped: a thread that was never started or was already joined is not
  // joinable.
  state.running.store(false);
  if (state.thread.joinable())
    state.thread.join();
}

bool mixer_thread_running()
{
  return state.running.load();
}

u64 mixed_block_count()
{
  return state.blocks.load();
}
} // namespace Lumbra::Core::Audio
