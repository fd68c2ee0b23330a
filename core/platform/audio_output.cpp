// The sound output device through SDL's queued audio.
#include "core/platform/audio_output.h"

#include <SDL2/SDL.h>

#include <cstdio>

namespace Lumbra::Core::Platform
{
namespace
{
struct State
{
  SDL_AudioDeviceID device = 0;
} state;
} // namespace

bool open_audio_output(u32 sample_rate, char* error, size_t error_size)
{
  // Reopening first closes any device already open, which also undoes its audio subsystem init, so
  // each SDL_InitSubSystem stays paired with one SDL_QuitSubSystem.
  close_audio_output();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
  {
    std::snprintf(error, error_size, "%s", SDL_GetError());
    return false;
  }
  SDL_AudioSpec wanted{};
  wanted.freq = static_cast<int>(sample_rate);
  wanted.format = AUDIO_S16SYS;
  wanted.channels = 2;
  wanted.samples = 2048;
  wanted.callback = nullptr;
  SDL_AudioSpec obtained{};
  // No changes allowed: SDL converts whatever the device wants from this format.
  state.device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
  // A failed open undoes the subsystem init here, so after a false return there is nothing left
  // for close_audio_output to release.
  if (state.device == 0)
  {
    std::snprintf(error, error_size, "%s", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  // A newly opened SDL device starts paused; unpausing it lets queued blocks play as soon as
  // queue_audio adds them.
  SDL_PauseAudioDevice(state.device, 0);
  return true;
}

void close_audio_output()
{
  if (state.device == 0)
    return;
  SDL_CloseAudioDevice(state.device);
  state.device = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool audio_output_open()
{
  return state.device != 0;
}

u32 queued_audio_bytes()
{
  // A closed device reports 0, the same as an empty queue.
  return state.device ? SDL_GetQueuedAudioSize(state.device) : 0;
}

bool queue_audio(const std::int16_t* samples, u32 bytes)
{
  return state.device && SDL_QueueAudio(state.device, samples, bytes) == 0;
}
} // namespace Lumbra::Core::Platform
