// Meshing of voxel grids: brick masks, the exposed-box merge over bit rows of occupancy, and the
// index encoding. Everything works on a caller's snapshot of the grid and the caller's scratch.
#include "core/voxels/voxel_mesher.h"

#include <glm/common.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace Lumbra::Core::Voxels
{
const glm::ivec3 face_normals[6] = {{0, 0, -1}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}};

namespace
{
// Per face number and corner: which side of the box (0 min, 1 max) each axis takes. The vertex
// sits at the same side of its voxel's cell, so the two tables are one.
constexpr u8 corner_sides[6][4][3] = {
    {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, // 0 -Z
    {{0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {0, 1, 1}}, // 1 -X
    {{1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}}, // 2 +X
    {{0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}}, // 3 +Y
    {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {1, 0, 1}}, // 4 -Y
    {{1, 0, 1}, {0, 0, 1}, {0, 1, 1}, {1, 1, 1}}, // 5 +Z
};

constexpr u32 chunk_shift = 5; // chunk records cover 32^3 voxels
constexpr u32 chunks_per_axis = max_meshed_axis >> chunk_shift;
constexpr u32 max_words_per_row = max_meshed_axis / 64;

u32 spread_bits(u32 v)
{
  v &= 0xFF;
  v = (v | (v << 8)) & 0x0000F00F;
  v = (v | (v << 4)) & 0x000C30C3;
  v = (v | (v << 2)) & 0x00249249;
  return v;
}
u32 gather_bits(u32 v)
{
  v &= 0x00249249;
  v = (v | (v >> 2)) & 0x000C30C3;
  v = (v | (v >> 4)) & 0x0000F00F;
  v = (v | (v >> 8)) & 0x000000FF;
  return v;
}

// Bits lo..hi (inclusive) of one word.
inline u64 bit_span(u32 lo, u32 hi)
{
  return (~u64(0) >> (63 - hi)) & (~u64(0) << lo);
}

// Sixteen grid bytes to sixteen bits (byte i to bit i, set when the byte is non-zero). With SSE2
// one compare and one mask move; elsewhere the high bit of each byte lane says "non-zero" and one
// multiply per eight lanes gathers them. Either way no branch per voxel.
inline u64 solid_bits16(const u8* bytes)
{
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const int empty = _mm_movemask_epi8(_mm_cmpeq_epi8(lanes, _mm_setzero_si128()));
  return u64(~u32(empty) & 0xFFFFu);
#else
  constexpr u64 low7 = 0x7F7F7F7F7F7F7F7Full;
  u64 bits = 0;
  for (u32 half = 0; half < 2; ++half)
  {
    u64 v;
    std::memcpy(&v, bytes + 8 * half, 8);
    const u64 high = (((v & low7) + low7) | v) & ~low7;
    bits |= (((high >> 7) * 0x0102040810204080ull) >> 56) << (8 * half);
  }
  return bits;
#endif
}

// Every row of voxels along x as bit words: row (y, z) starts at word (y + Y*z) * words. Bits
// past the grid's last x are always clear, so runs and neighbour shifts stop at the edge.
struct Rows
{
  glm::u16vec3 dims;
  u32 words = 1;
  const u64* solid = nullptr;
  u64* exposed = nullptr; // solid with at least one empty or outside neighbour
  u64* claimed = nullptr; // already inside an emitted box

  size_t row(u32 y, u32 z) const { return (size_t(y) + size_t(dims.y) * z) * words; }
};

bool bit_at(const u64* row, u32 x)
{
  return (row[x >> 6] >> (x & 63)) & 1;
}

// True when bits x0..x1 are all set in `bits` and clear in `taken`.
bool span_set(const u64* bits, const u64* taken, u32 x0, u32 x1)
{
  const u32 w0 = x0 >> 6;
  const u32 w1 = x1 >> 6;
  for (u32 w = w0; w <= w1; ++w)
  {
    const u64 mask = bit_span(w == w0 ? x0 & 63 : 0, w == w1 ? x1 & 63 : 63);
    if (((bits[w] & ~taken[w]) & mask) != mask)
      return false;
  }
  return true;
}
bool span_set(const u64* bits, u32 x0, u32 x1)
{
  const u32 w0 = x0 >> 6;
  const u32 w1 = x1 >> 6;
  for (u32 w = w0; w <= w1; ++w)
  {
    const u64 mask = bit_span(w == w0 ? x0 & 63 : 0, w == w1 ? x1 & 63 : 63);
    if ((bits[w] & mask) != mask)
      return false;
  }
  return true;
}
void set_span(u64* bits, u32 x0, u32 x1)
{
  const u32 w0 = x0 >> 6;
  const u32 w1 = x1 >> 6;
  for (u32 w = w0; w <= w1; ++w)
    bits[w] |= bit_span(w == w0 ? x0 & 63 : 0, w == w1 ? x1 & 63 : 63);
}

// Last set bit of the run of set bits that holds bit x.
u32 run_end(const u64* bits, u32 words, u32 x)
{
  u32 w = x >> 6;
  u32 b = x & 63;
  u32 n = u32(std::countr_zero(~(bits[w] >> b)));
  u32 end = x + n - 1;
  while (n == 64 - b && ++w < words)
  {
    b = 0;
    n = u32(std::countr_zero(~bits[w]));
    end += n;
  }
  return end;
}
// First set bit of that run.
u32 run_start(const u64* bits, u32 x)
{
  u32 w = x >> 6;
  u32 b = x & 63;
  u32 n = u32(std::countl_zero(~(bits[w] << (63 - b))));
  u32 start = x + 1 - n;
  while (n == b + 1 && w > 0)
  {
    --w;
    b = 63;
    n = u32(std::countl_zero(~bits[w]));
    start -= n;
  }
  return start;
}

void fill_solid_rows(const u8* grid, glm::u16vec3 dims, u32 words, u64* solid)
{
  for (u32 z = 0; z < dims.z; ++z)
    for (u32 y = 0; y < dims.y; ++y)
    {
      const u8* bytes = grid + voxel_index(dims, 0, y, z);
      u64* row = solid + (size_t(y) + size_t(dims.y) * z) * words;
      u32 x = 0;
      for (; x + 16 <= dims.x; x += 16)
        row[x >> 6] |= solid_bits16(bytes + x) << (x & 63);
      for (; x < dims.x; ++x)
        if (bytes[x])
          row[x >> 6] |= u64(1) << (x & 63);
    }
}

// A voxel is exposed when any of its six neighbours is empty or outside the grid: the row itself
// shifted both ways, and the four neighbouring rows.
void fill_exposed_rows(const Rows& rows)
{
  const u32 words = rows.words;
  const glm::u16vec3 dims = rows.dims;
  static constexpr u64 none[max_words_per_row] = {};
  for (u32 z = 0; z < dims.z; ++z)
    for (u32 y = 0; y < dims.y; ++y)
    {
      const size_t at = rows.row(y, z);
      const u64* row = rows.solid + at;
      const u64* below = y > 0 ? rows.solid + rows.row(y - 1, z) : none;
      const u64* above = y + 1 < dims.y ? rows.solid + rows.row(y + 1, z) : none;
      const u64* back = z > 0 ? rows.solid + rows.row(y, z - 1) : none;
      const u64* front = z + 1 < dims.z ? rows.solid + rows.row(y, z + 1) : none;
      for (u32 w = 0; w < words; ++w)
      {
        const u64 s = row[w];
        const u64 left = (s << 1) | (w > 0 ? row[w - 1] >> 63 : 0);
        const u64 right = (s >> 1) | (w + 1 < words ? row[w + 1] << 63 : 0);
        rows.exposed[at + w] = s & ~(left & right & below[w] & above[w] & back[w] & front[w]);
      }
    }
}

struct Extraction
{
  Rows rows;
  Array<VoxelBox>* boxes;
  VoxelBox* chunk_bounds; // per chunk in Morton order; faces != 0 once a box started there

  // Greedy growth from an exposed voxel no box holds yet: first up along y through exposed voxels
  // (a cliff's column becomes one box, so its wall is one face), then along x both ways and along
  // z both ways through any free solid voxels. A box face is drawn whole when any piece of it is
  // exposed, so taking enclosed voxels along lets one box span a terrace and reach under the
  // ground beside it instead of stopping at every step. A box only ever starts at an exposed
  // voxel, so enclosed regions alone never become boxes.
  void grow_from(u32 x, u32 y, u32 z)
  {
    const Rows& r = rows;
    const u32 words = r.words;
    u32 y1 = y;
    while (y1 + 1 < r.dims.y)
    {
      const size_t next = r.row(y1 + 1, z);
      if (!bit_at(r.exposed + next, x) || bit_at(r.claimed + next, x))
        break;
      ++y1;
    }

    u64 free_bits[max_words_per_row];
    for (u32 w = 0; w < words; ++w)
      free_bits[w] = ~u64(0);
    for (u32 b = y; b <= y1; ++b)
    {
      const size_t at = r.row(b, z);
      for (u32 w = 0; w < words; ++w)
        free_bits[w] &= r.solid[at + w] & ~r.claimed[at + w];
    }
    const u32 x0 = run_start(free_bits, x);
    const u32 x1 = run_end(free_bits, words, x);

    auto layer_free = [&](u32 layer_z)
    {
      for (u32 b = y; b <= y1; ++b)
      {
        const size_t at = r.row(b, layer_z);
        if (!span_set(r.solid + at, r.claimed + at, x0, x1))
          return false;
      }
      return true;
    };
    u32 z0 = z;
    u32 z1 = z;
    while (z1 + 1 < r.dims.z && layer_free(z1 + 1))
      ++z1;
    while (z0 > 0 && layer_free(z0 - 1))
      --z0;

    for (u32 c = z0; c <= z1; ++c)
      for (u32 b = y; b <= y1; ++b)
        set_span(r.claimed + r.row(b, c), x0, x1);

    const u8 faces = box_faces(x0, x1, y, y1, z0, z1);
    VoxelBox box{{u8(x0), u8(y), u8(z0)}, {u8(x1), u8(y1), u8(z1)}, faces};
    boxes->push_back(box);

    VoxelBox& chunk = chunk_bounds[morton_encode(x >> chunk_shift, y >> chunk_shift, z >> chunk_shift)];
    if (!chunk.faces)
      chunk = box;
    for (int a = 0; a < 3; ++a)
    {
      chunk.min[a] = std::min(chunk.min[a], box.min[a]);
      chunk.max[a] = std::max(chunk.max[a], box.max[a]);
    }
    chunk.faces = FaceBits::all;
  }

  // Exact face mask: a face is exposed when a cell of the layer beyond it is empty or outside.
  u8 box_faces(u32 x0, u32 x1, u32 y0, u32 y1, u32 z0, u32 z1) const
  {
    const Rows& r = rows;
    u8 faces = 0;
    bool open_low = x0 == 0;
    bool open_high = x1 + 1 >= r.dims.x;
    for (u32 c = z0; c <= z1 && !(open_low && open_high); ++c)
      for (u32 b = y0; b <= y1 && !(open_low && open_high); ++b)
      {
        const u64* row = r.solid + r.row(b, c);
        open_low = open_low || !bit_at(row, x0 - 1);
        open_high = open_high || !bit_at(row, x1 + 1);
      }
    if (open_low)
      faces |= FaceBits::negative_x;
    if (open_high)
      faces |= FaceBits::positive_x;

    auto layer_open = [&](u32 b0, u32 b1, u32 c0, u32 c1)
    {
      for (u32 c = c0; c <= c1; ++c)
        for (u32 b = b0; b <= b1; ++b)
          if (!span_set(r.solid + r.row(b, c), x0, x1))
            return true;
      return false;
    };
    if (y0 == 0 || layer_open(y0 - 1, y0 - 1, z0, z1))
      faces |= FaceBits::negative_y;
    if (y1 + 1 >= r.dims.y || layer_open(y1 + 1, y1 + 1, z0, z1))
      faces |= FaceBits::positive_y;
    if (z0 == 0 || layer_open(y0, y1, z0 - 1, z0 - 1))
      faces |= FaceBits::negative_z;
    if (z1 + 1 >= r.dims.z || layer_open(y0, y1, z1 + 1, z1 + 1))
      faces |= FaceBits::positive_z;
    return faces;
  }
};
} // namespace

u32 morton_encode(u32 x, u32 y, u32 z)
{
  return spread_bits(x) | (spread_bits(y) << 1) | (spread_bits(z) << 2);
}
glm::uvec3 morton_decode(u32 code)
{
  return {gather_bits(code), gather_bits(code >> 1), gather_bits(code >> 2)};
}

bool grid_fits_mesher(glm::u16vec3 dimensions)
{
  return dimensions.x <= max_meshed_axis && dimensions.y <= max_meshed_axis &&
         dimensions.z <= max_meshed_axis;
}

void build_brick_masks(const u8* grid, glm::u16vec3 dimensions, Array<u8>& bricks)
{
  const u32 bx = (u32(dimensions.x) + 1) / 2;
  const u32 by = (u32(dimensions.y) + 1) / 2;
  const u32 bz = (u32(dimensions.z) + 1) / 2;
  bricks.assign(size_t(bx) * by * bz, 0);
  if (!grid || !has_voxels(dimensions))
    return;
  for (u32 z = 0; z < dimensions.z; ++z)
    for (u32 y = 0; y < dimensions.y; ++y)
    {
      const u8* row = grid + voxel_index(dimensions, 0, y, z);
      u8* brick_row = bricks.data() + size_t(bx) * ((y >> 1) + size_t(by) * (z >> 1));
      const u8 row_bits = u8(((y & 1) << 1) | ((z & 1) << 2));
      for (u32 x = 0; x < dimensions.x; ++x)
        if (row[x])
          brick_row[x >> 1] |= u8(1u << ((x & 1) | row_bits));
    }
}

void extract_surface_boxes(const u8* grid, glm::u16vec3 dimensions, MesherScratch& scratch,
                           Array<VoxelBox>& boxes, Array<VoxelBox>& chunks)
{
  boxes.clear();
  chunks.clear();
  if (!grid || !has_voxels(dimensions) || !grid_fits_mesher(dimensions))
    return;

  Rows rows;
  rows.dims = dimensions;
  rows.words = (u32(dimensions.x) + 63) / 64;
  const size_t row_words = size_t(dimensions.y) * dimensions.z * rows.words;
  // assign() keeps the capacity, so a thread's scratch stops allocating after its largest grid.
  scratch.solid.assign(row_words, 0);
  scratch.exposed.assign(row_words, 0);
  scratch.claimed.assign(row_words, 0);
  scratch.chunk_bounds.assign(chunks_per_axis * chunks_per_axis * chunks_per_axis, VoxelBox{});
  fill_solid_rows(grid, dimensions, rows.words, scratch.solid.data());
  rows.solid = scratch.solid.data();
  rows.exposed = scratch.exposed.data();
  rows.claimed = scratch.claimed.data();
  fill_exposed_rows(rows);

  // Layers bottom up: a box grows up from its first voxel, so the voxels below it are settled.
  Extraction run{rows, &boxes, scratch.chunk_bounds.data()};
  for (u32 y = 0; y < dimensions.y; ++y)
    for (u32 z = 0; z < dimensions.z; ++z)
    {
      const size_t at = rows.row(y, z);
      for (u32 w = 0; w < rows.words; ++w)
      {
        u64 open = rows.exposed[at + w] & ~rows.claimed[at + w];
        while (open)
        {
          run.grow_from(w * 64 + u32(std::countr_zero(open)), y, z);
          open = rows.exposed[at + w] & ~rows.claimed[at + w];
        }
      }
    }

  for (const VoxelBox& chunk : scratch.chunk_bounds)
    if (chunk.faces)
      chunks.push_back(chunk);
}

LocalBounds surface_bounds(const VoxelBox* boxes, size_t count)
{
  bool any = false;
  glm::ivec3 lo(0), hi(0);
  for (size_t i = 0; i < count; ++i)
  {
    if (!boxes[i].faces)
      continue;
    const glm::ivec3 bmin(boxes[i].min[0], boxes[i].min[1], boxes[i].min[2]);
    const glm::ivec3 bmax(boxes[i].max[0], boxes[i].max[1], boxes[i].max[2]);
    lo = any ? glm::min(lo, bmin) : bmin;
    hi = any ? glm::max(hi, bmax) : bmax;
    any = true;
  }
  if (!any)
    return {glm::vec3(0.0f), glm::vec3(0.0f)};
  return {voxel_cell_min(lo), voxel_cell_max(hi)};
}

glm::uvec3 face_corner_voxel(const VoxelBox& box, u32 face, u32 corner)
{
  const u8* side = corner_sides[face % 6][corner & 3];
  return {side[0] ? box.max[0] : box.min[0], side[1] ? box.max[1] : box.min[1],
          side[2] ? box.max[2] : box.min[2]};
}

glm::uvec3 face_corner_point(const VoxelBox& box, u32 face, u32 corner)
{
  const u8* side = corner_sides[face % 6][corner & 3];
  return face_corner_voxel(box, face, corner) + glm::uvec3(side[0], side[1], side[2]);
}

void build_surface_indices(const VoxelBox* boxes, size_t count, glm::u16vec3 dimensions, Array<u32>& indices)
{
  indices.resize(size_t(count_exposed_faces(boxes, count)) * 6);
  u32* out = indices.data();
  const u32 row = dimensions.x;
  const u32 layer = u32(dimensions.x) * dimensions.y;
  for (size_t i = 0; i < count; ++i)
  {
    const VoxelBox& box = boxes[i];
    // Linear index offsets of the box's low and high side per axis; a corner voxel adds one of each.
    const u32 offset[3][2] = {{box.min[0], box.max[0]},
                              {box.min[1] * row, box.max[1] * row},
                              {box.min[2] * layer, box.max[2] * layer}};
    for (u32 bit = 0; bit < 6; ++bit)
    {
      if (!(box.faces & (1u << bit)))
        continue;
      const u32 face = face_of_mask_bit[bit];
      u32 corner_index[4];
      for (u32 corner = 0; corner < 4; ++corner)
      {
        const u8* side = corner_sides[face][corner];
        corner_index[corner] =
            encode_index(offset[0][side[0]] + offset[1][side[1]] + offset[2][side[2]], face, corner);
      }
      out[0] = corner_index[2];
      out[1] = corner_index[1];
      out[2] = corner_index[0];
      out[3] = corner_index[3];
      out[4] = corner_index[2];
      out[5] = corner_index[0];
      out += 6;
    }
  }
}

glm::vec3 decode_index_position(u32 index, glm::u16vec3 dimensions)
{
  const u32 linear = index / 24;
  const u32 face = (index % 24) / 4;
  const u32 corner = index % 4;
  const u32 x = linear % dimensions.x;
  const u32 y = (linear / dimensions.x) % dimensions.y;
  const u32 z = linear / (u32(dimensions.x) * dimensions.y);
  const u8* side = corner_sides[face % 6][corner];
  return glm::vec3(x, y, z) + glm::vec3(side[0], side[1], side[2]) - 0.5f;
}

u32 count_exposed_faces(const VoxelBox* boxes, size_t count)
{
  u32 faces = 0;
  for (size_t i = 0; i < count; ++i)
    faces += u32(std::popcount(boxes[i].faces));
  return faces;
}
} // namespace Lumbra::Core::Voxels
