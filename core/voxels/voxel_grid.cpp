// Grid layout helpers, the djb2 content hash and the LZ4 blob; no state, safe on any thread.
#include "core/voxels/voxel_grid.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <glm/common.hpp>

namespace Lumbra::Core::Voxels
{
namespace
{
static_assert(max_blob_payload_bytes == LZ4_MAX_INPUT_SIZE);

// Powers of 33 modulo 2^32: eight bytes folded at once give the same hash as the byte loop,
// with the multiplications independent of each other.
constexpr u32 power33(u32 exponent)
{
  u32 value = 1;
  for (u32 i = 0; i < exponent; ++i)
    value *= 33u;
  return value;
}

// LZ4 writes at most 255 output bytes per input byte (a match length extension byte adds 255);
// anything announcing more cannot be a block we wrote.
constexpr u64 max_expansion = 255;

void write_u32_le(u8* bytes, u32 value)
{
  bytes[0] = static_cast<u8>(value);
  bytes[1] = static_cast<u8>(value >> 8);
  bytes[2] = static_cast<u8>(value >> 16);
  bytes[3] = static_cast<u8>(value >> 24);
}

u32 read_u32_le(const u8* bytes)
{
  return u32(bytes[0]) | (u32(bytes[1]) << 8) | (u32(bytes[2]) << 16) | (u32(bytes[3]) << 24);
}
} // namespace

LocalBounds local_bounds(glm::u16vec3 dimensions)
{
  // Dimension minus 1 is the centre of the last cell; its far face is half a voxel further.
  return {glm::vec3(-0.5f), (glm::vec3(dimensions) - 1.0f) + 0.5f};
}

glm::ivec3 voxel_at(glm::vec3 local_point)
{
  return glm::ivec3(glm::floor(local_point + 0.5f));
}

u32 voxel_hash(const u8* bytes, size_t size)
{
  if (size == 0)
    return 0;
  constexpr u32 p1 = power33(1), p2 = power33(2), p3 = power33(3), p4 = power33(4);
  constexpr u32 p5 = power33(5), p6 = power33(6), p7 = power33(7), p8 = power33(8);
  u32 hash = 5381;
  size_t i = 0;
  for (; i + 8 <= size; i += 8)
  {
    const u8* b = bytes + i;
    hash =
        hash * p8 + b[0] * p7 + b[1] * p6 + b[2] * p5 + b[3] * p4 + b[4] * p3 + b[5] * p2 + b[6] * p1 + b[7];
  }
  for (; i < size; ++i)
    hash = hash * 33u + bytes[i];
  return hash;
}

size_t blob_capacity(size_t payload_size)
{
  if (payload_size > max_blob_payload_bytes)
    return 0;
  return static_cast<size_t>(LZ4_compressBound(static_cast<int>(payload_size))) + blob_header_bytes;
}

size_t compress_blob(const u8* payload, size_t size, u8* blob, size_t capacity)
{
  if (size > max_blob_payload_bytes || capacity <= blob_header_bytes)
    return 0;
  // LZ4 wants a valid source pointer even for no bytes.
  static const u8 nothing = 0;
  const size_t block_capacity = std::min<size_t>(capacity - blob_header_bytes, INT_MAX);
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(size ? payload : &nothing),
                                           reinterpret_cast<char*>(blob + blob_header_bytes),
                                           static_cast<int>(size), static_cast<int>(block_capacity));
  if (written <= 0)
    return 0;
  write_u32_le(blob, static_cast<u32>(size));
  return blob_header_bytes + static_cast<size_t>(written);
}

bool blob_payload_size(const u8* blob, size_t blob_size, u32& payload_size)
{
  if (!blob || blob_size <= blob_header_bytes)
    return false;
  const u32 announced = read_u32_le(blob);
  if (announced > max_expansion * u64(blob_size - blob_header_bytes) || announced > INT_MAX)
    return false;
  payload_size = announced;
  return true;
}

bool decompress_blob(const u8* blob, size_t blob_size, u8* payload, size_t payload_size)
{
  u32 announced = 0;
  if (!blob_payload_size(blob, blob_size, announced) || announced != payload_size)
    return false;
  const size_t block_size = blob_size - blob_header_bytes;
  if (block_size > INT_MAX)
    return false;
  u8 nothing = 0;
  const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(blob + blob_header_bytes),
                                           reinterpret_cast<char*>(payload_size ? payload : &nothing),
                                           static_cast<int>(block_size), static_cast<int>(payload_size));
  return produced >= 0 && static_cast<size_t>(produced) == payload_size;
}
} // namespace Lumbra::Core::Voxels
