// Sound clips: Vorbis from memory through stb_vorbis, else the canonical WAV layout.
#include "core/audio/sound_clip.h"

#include "core/log.h"

#include <stb/stb_vorbis.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace Lumbra::Core::Audio
{
namespace
{
// Returns null for an empty buffer, and for one longer than INT_MAX, because
// stb_vorbis_open_memory takes an int length; a null result means the bytes are not a Vorbis
// stream stb_vorbis will open.
stb_vorbis* open_vorbis(const Array<u8>& bytes)
{
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX))
    return nullptr;
  int error = 0;
  return stb_vorbis_open_memory(bytes.data(), static_cast<int>(bytes.size()), &error, nullptr);
}

// Reads four bytes as a little-endian u32, the byte order of WAV header fields; the result does
// not depend on the host's byte order.
u32 read_u32(const u8* bytes)
{
  return static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 | static_cast<u32>(bytes[2]) << 16 |
         static_cast<u32>(bytes[3]) << 24;
}
} // namespace

bool is_playable_clip(const Array<u8>& bytes, const char* path)
{
  if (stb_vorbis* vorbis = open_vorbis(bytes))
  {
    stb_vorbis_close(vorbis);
    return true;
  }
  // Bytes that are not Vorbis but hold at least the 44 header bytes count as playable with no
  // further checks; open_clip then reads them with the WAV layout.
  if (bytes.size() < wav_header_bytes)
  {
    Log::print_message(
        Log::Kind::Warning,
        "Sound clip '%s' is neither Ogg Vorbis nor a WAV file (%zu bytes, the header needs %u)!", path,
        bytes.size(), wav_header_bytes);
    return false;
  }
  return true;
}

ClipReader::ClipReader(ClipReader&& other) noexcept
{
  *this = std::move(other);
}

// Closes this reader's own decoder first, then takes over the other's members and empties the
// other, so exactly one of the two readers closes the shared stb_vorbis handle.
ClipReader& ClipReader::operator=(ClipReader&& other) noexcept
{
  if (this != &other)
  {
    close_clip(*this);
    bytes = other.bytes;
    vorbis = other.vorbis;
    wav_offset = other.wav_offset;
    wav_end = other.wav_end;
    total_frames = other.total_frames;
    other.vorbis = nullptr;
    other.bytes = nullptr;
    other.wav_offset = other.wav_end = other.total_frames = 0;
  }
  return *this;
}

// A default-constructed or moved-from reader holds no decoder, so closing it here only resets
// fields.
ClipReader::~ClipReader()
{
  close_clip(*this);
}

void close_clip(ClipReader& reader)
{
  if (reader.vorbis)
    stb_vorbis_close(reader.vorbis);
  reader.vorbis = nullptr;
  reader.bytes = nullptr;
  reader.wav_offset = reader.wav_end = reader.total_frames = 0;
}

void open_clip(ClipReader& reader, const Array<u8>& bytes)
{
  close_clip(reader);
  // Only the address of `bytes` is kept, so the array must outlive the reader and stay unchanged
  // while it reads WAV samples.
  reader.bytes = &bytes;
  reader.vorbis = open_vorbis(bytes);
  if (reader.vorbis)
  {
    reader.total_frames = stb_vorbis_stream_length_in_samples(reader.vorbis);
    return;
  }
  if (bytes.size() < wav_header_bytes)
    return;
  // The data size comes from the file as it is: a damaged one may claim more than is there.
  const u64 present = bytes.size() - wav_header_bytes;
  // Example: a header claiming 1000000 data bytes in a file of 1044 bytes gives present 1000,
  // data_bytes 1000, 250 frames and wav_end 1044.
  const u64 data_bytes = std::min<u64>(read_u32(bytes.data() + 40), present);
  // The cap keeps wav_end within u32: at most 1073741807 frames are 4294967228 bytes, plus the
  // 44-byte header is 4294967272, below UINT32_MAX.
  const u64 frames = std::min<u64>(data_bytes / bytes_per_frame, UINT32_MAX / bytes_per_frame - 16);
  reader.wav_offset = wav_header_bytes;
  reader.wav_end = static_cast<u32>(wav_header_bytes + frames * bytes_per_frame);
  reader.total_frames = static_cast<u32>(frames);
}

void skip_clip_frames(ClipReader& reader, u32 frames)
{
  if (reader.vorbis)
  {
    // A negative sample offset from stb_vorbis is taken as position 0; the seek target is then
    // capped at total_frames.
    const u32 at = stb_vorbis_get_sample_offset(reader.vorbis) < 0
                       ? 0u
                       : static_cast<u32>(stb_vorbis_get_sample_offset(reader.vorbis));
    stb_vorbis_seek(reader.vorbis,
                    static_cast<unsigned>(std::min<u64>(u64(at) + frames, reader.total_frames)));
    return;
  }
  // WAV skipping only moves wav_offset forward, by at most the whole frames left before wav_end.
  const u64 left = (reader.wav_end - reader.wav_offset) / bytes_per_frame;
  reader.wav_offset += static_cast<u32>(std::min<u64>(frames, left) * bytes_per_frame);
}

u32 read_clip_frames(ClipReader& reader, i16* samples, u32 frames)
{
  if (reader.vorbis)
  {
    u32 done = 0;
    while (done < frames)
    {
      // Chunks of at most 2^20 frames keep `chunk * 2` within the int count stb_vorbis takes; each
      // call returns frames per channel, and 0 or less ends the read early.
      const u32 chunk = std::min<u32>(frames - done, 1u << 20);
      const int got = stb_vorbis_get_samples_short_interleaved(reader.vorbis, 2, samples + 2 * done,
                                                               static_cast<int>(chunk * 2));
      if (got <= 0)
        break;
      done += static_cast<u32>(got);
    }
    return done;
  }
  // A closed reader has no bytes and reads nothing.
  if (!reader.bytes)
    return 0;
  const u32 left = (reader.wav_end - reader.wav_offset) / bytes_per_frame;
  const u32 count = std::min(frames, left);
  if (count == 0)
    return 0;
  // The WAV sample bytes are copied as they are into the i16 buffer, 4 bytes per stereo frame.
  std::memcpy(samples, reader.bytes->data() + reader.wav_offset, size_t(count) * bytes_per_frame);
  reader.wav_offset += count * bytes_per_frame;
  return count;
}
} // namespace Lumbra::Core::Audio
