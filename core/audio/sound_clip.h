// Sound clips: the raw bytes of one clip file and the reader that turns them into 16-bit stereo
// frames at 44100 Hz. A clip is opened as Ogg Vorbis from memory first; bytes that are not Vorbis
// are read with the canonical 44-byte WAV layout (data size at byte 40, samples from byte 44,
// 4 bytes a frame).
#pragma once
#include "core/memory.h"

struct stb_vorbis;

namespace Lumbra::Core::Audio
{
using i16 = std::int16_t; // one PCM sample
constexpr u32 wav_header_bytes = 44;
constexpr u32 bytes_per_frame = 4; // 16-bit left and right

// True when `bytes` can be played: a Vorbis stream stb_vorbis opens, or at least a whole WAV
// header. Loading refuses other clips with a warning naming `path`.
bool is_playable_clip(const Array<u8>& bytes, const char* path);

// One playing read of a clip. Not copyable: it may own a Vorbis decoder.
struct ClipReader
{
  const Array<u8>* bytes = nullptr;
  stb_vorbis* vorbis = nullptr; // null for WAV
  u32 wav_offset = 0;           // next byte of the WAV samples
  u32 wav_end = 0;              // one past the last WAV sample byte present in the file
  u32 total_frames = 0;

  ClipReader() = default;
  ClipReader(const ClipReader&) = delete;
  ClipReader& operator=(const ClipReader&) = delete;
  ClipReader(ClipReader&& other) noexcept;
  ClipReader& operator=(ClipReader&& other) noexcept;
  ~ClipReader();
};

// Opens `bytes` for reading from the first frame, closing what `reader` had open. A WAV data size
// beyond the file is cut to the bytes present. Bytes too short for either layout leave a reader
// of 0 frames.
void open_clip(ClipReader& reader, const Array<u8>& bytes);
void close_clip(ClipReader& reader);
// Moves the read position `frames` frames forward (at most to the end).
void skip_clip_frames(ClipReader& reader, u32 frames);
// Reads up to `frames` interleaved stereo frames into `samples` (2 per frame); returns how many
// frames were read (fewer at the end of the clip).
u32 read_clip_frames(ClipReader& reader, i16* samples, u32 frames);
} // namespace Lumbra::Core::Audio
