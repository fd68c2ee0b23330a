// Tiny clips the audio tests build themselves: canonical 44-byte-header WAV files of one
// constant frame value.
#pragma once
#include "core/memory.h"

#include <cstring>

namespace Lumbra::Test
{
// `frames` frames of (left, right); `declared` overrides the data size written at byte 40.
inline Core::Array<u8> wav_clip(u32 frames, std::int16_t left, std::int16_t right, u32 declared = 0xFFFFFFFFu)
{
  Core::Array<u8> bytes(44 + size_t(frames) * 4, 0);
  const auto put32 = [&](size_t at, u32 value) { std::memcpy(bytes.data() + at, &value, 4); };
  const auto put16 = [&](size_t at, u16 value) { std::memcpy(bytes.data() + at, &value, 2); };
  std::memcpy(bytes.data(), "RIFF", 4);
  put32(4, static_cast<u32>(bytes.size() - 8));
  std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 2);
  put32(24, 44100);
  put32(28, 176400);
  put16(32, 4);
  put16(34, 16);
  std::memcpy(bytes.data() + 36, "data", 4);
  put32(40, declared == 0xFFFFFFFFu ? frames * 4 : declared);
  for (u32 f = 0; f < frames; ++f)
  {
    std::memcpy(bytes.data() + 44 + f * 4, &left, 2);
    std::memcpy(bytes.data() + 46 + f * 4, &right, 2);
  }
  return bytes;
}
} // namespace Lumbra::Test
