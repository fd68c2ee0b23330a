// Voxel grids and their compressed form: dimensions, memory order, the local frame every voxel
// consumer shares (meshing, bodies, queries, the renderer), the content hash and the blob
// (a u32 little-endian payload size followed by one raw LZ4 block). Everything here is a pure
// function of its arguments and may run on any thread.
//
// Grid: X*Y*Z bytes, x fastest, voxel (x, y, z) at x + X*(y + Y*z); 0 is empty, 1-255 a palette
// index. A grid with a zero dimension has no voxels and is skipped by every consumer.
//
// Local frame (voxel units): voxel (x, y, z) is the unit cube centred on the point (x, y, z), so
// the grid covers -0.5 .. on x (and likewise on y and z). Nothing else in the engine may
// place a voxel differently; use the helpers below instead of adding or dropping 0.5 by hand.
#pragma once
#include "core/memory.h"
#include "core/types.h"

#include <glm/ext/vector_uint3_sized.hpp>
#include <glm/vec3.hpp>

namespace Lumbra::Core::Voxels
{
// ---- Grid layout ----

inline bool has_voxels(glm::u16vec3 dimensions)
{
  return dimensions.x && dimensions.y && dimensions.z;
}
// Bytes of a grid; 64-bit because 65535^3 does not fit 32 bits.
inline u64 voxel_count(glm::u16vec3 dimensions)
{
  return u64(dimensions.x) * u64(dimensions.y) * u64(dimensions.z);
}
inline u64 voxel_index(glm::u16vec3 dimensions, u32 x, u32 y, u32 z)
{
  return u64(x) + u64(dimensions.x) * (u64(y) + u64(dimensions.y) * u64(z));
}
inline bool voxel_in_grid(glm::u16vec3 dimensions, glm::ivec3 voxel)
{
  return voxel.x >= 0 && voxel.y >= 0 && voxel.z >= 0 && voxel.x < dimensions.x && voxel.y < dimensions.y &&
         voxel.z < dimensions.z;
}

// ---- Local frame ----

struct LocalBounds
{
  glm::vec3 min;
  glm::vec3 max;
};

// The box the grid's cells cover: (-0.5, -0.5, -0.5) to (X - 0.5, Y - 0.5, Z - 0.5). An axis of
// size 0 gives a flat box at -0.5 on that axis.
LocalBounds local_bounds(glm::u16vec3 dimensions);
inline glm::vec3 voxel_cell_center(glm::ivec3 voxel)
{
  return glm::vec3(voxel);
}
inline glm::vec3 voxel_cell_min(glm::ivec3 voxel)
{
  return glm::vec3(voxel) - 0.5f;
}
inline glm::vec3 voxel_cell_max(glm::ivec3 voxel)
{
  return glm::vec3(voxel) + 0.5f;
}
// The voxel whose cell holds a local point; a point on a shared face belongs to the higher cell.
// Not clipped to any grid (check with voxel_in_grid).
glm::ivec3 voxel_at(glm::vec3 local_point);

// ---- Content hash ----

// djb2 over the bytes (h = 5381, h = h*33 + b, wrapping at 32 bits); no bytes hash to 0.
u32 voxel_hash(const u8* bytes, size_t size);
inline u32 voxel_hash(const Array<u8>& bytes)
{
  return voxel_hash(bytes.data(), bytes.size());
}

// ---- Compressed blob ----

constexpr size_t blob_header_bytes = 4;
// LZ4's input limit (LZ4_MAX_INPUT_SIZE); larger payloads cannot be stored as a blob.
constexpr size_t max_blob_payload_bytes = 0x7E000000;

// Bytes a blob of `payload_size` bytes may need: LZ4's compress bound plus the header. 0 when the
// payload is too large to compress.
size_t blob_capacity(size_t payload_size);
// Compresses into `blob` (at least blob_capacity(size) bytes) and returns the blob's size, or 0
// when the payload is too large or the capacity too small.
size_t compress_blob(const u8* payload, size_t size, u8* blob, size_t capacity);
// The same into any byte vector, which ends up holding exactly the blob. False (vector emptied)
// when the payload is too large.
template <typename ByteVector> bool compress_blob(const u8* payload, size_t size, ByteVector& blob)
{
  blob.resize(blob_capacity(size));
  const size_t written = blob.empty() ? 0 : compress_blob(payload, size, blob.data(), blob.size());
  blob.resize(written);
  return written != 0;
}

// The payload size a blob announces. False when the blob is shorter than its header or announces
// more than its compressed bytes could ever expand to (LZ4 expands at most 255-fold), so a lying
// header is caught before anyone allocates for it.
bool blob_payload_size(const u8* blob, size_t blob_size, u32& payload_size);
// Decompresses into `payload` of exactly the announced size (blob_payload_size). False unless the
// block decompresses without error to exactly that many bytes.
bool decompress_blob(const u8* blob, size_t blob_size, u8* payload, size_t payload_size);
// The same into any byte vector, resized to the announced size. On failure the vector is emptied.
// `max_payload` refuses blobs announcing more (a caller that knows what it expects says so).
template <typename ByteVector>
bool decompress_blob(const u8* blob, size_t blob_size, ByteVector& payload,
                     size_t max_payload = max_blob_payload_bytes)
{
  u32 size = 0;
  if (!blob_payload_size(blob, blob_size, size) || size > max_payload)
  {
    payload.clear();
    return false;
  }
  payload.resize(size);
  if (decompress_blob(blob, blob_size, payload.data(), payload.size()))
    return true;
  payload.clear();
  return false;
}
} // namespace Lumbra::Core::Voxels
