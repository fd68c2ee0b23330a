// Meshing of voxel grids: brick masks, the occupancy pyramid, the exposed-box merge and the
// index encoding. Everything works on a caller's snapshot of the grid and the caller's scratch.
#include "core/voxels/voxel_mesher.h"

#include <glm/common.hpp>

#include <algorithm>
#include <cstring>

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

// Face-mask bit order as directions: -Z, +Z, +Y, -Y, -X, +X.
constexpr int mask_axis[6] = {2, 2, 1, 1, 0, 0};
constexpr int mask_sign[6] = {-1, 1, 1, -1, -1, 1};

constexpr u32 levels = 5;
constexpr u16 full_node = 0xFFFF;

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

// The pyramid of one run: level L holds `count[L]` nodes starting at `offset[L]`; the grid fits a
// cube of 2^bits voxels per axis.
struct Pyramid
{
  u16* nodes = nullptr;
  u32 offset[levels] = {};
  u32 count[levels] = {};
  u32 bits = 1;

  u16 at(u32 level, u32 index) const { return nodes[offset[level] + index]; }
  // Nodes per axis at a level.
  u32 side(u32 level) const { return (bits > level + 1) ? (1u << (bits - level - 1)) : 1u; }
};

struct Run
{
  const u8* grid;
  glm::u16vec3 dims;
  Pyramid pyramid;
  u64* visited;
  Array<VoxelBox>* boxes;

  bool solid(int x, int y, int z) const
  {
    return x >= 0 && y >= 0 && z >= 0 && x < dims.x && y < dims.y && z < dims.z &&
           grid[voxel_index(dims, u32(x), u32(y), u32(z))] != 0;
  }
  bool is_visited(u32 x, u32 y, u32 z) const
  {
    const u64 i = voxel_index(dims, x, y, z);
    return (visited[i >> 6] >> (i & 63)) & 1;
  }
  void mark_visited(u32 x, u32 y, u32 z)
  {
    const u64 i = voxel_index(dims, x, y, z);
    visited[i >> 6] |= u64(1) << (i & 63);
  }
  bool exposed(int x, int y, int z) const
  {
    return !solid(x - 1, y, z) || !solid(x + 1, y, z) || !solid(x, y - 1, z) || !solid(x, y + 1, z) ||
           !solid(x, y, z - 1) || !solid(x, y, z + 1);
  }
  // Voxels of completely solid nodes belong to that node's box (or to nothing when it is enclosed).
  bool in_full_node(u32 x, u32 y, u32 z) const
  {
    const u32 code = morton_encode(x, y, z);
    for (u32 level = 0; level < levels; ++level)
      if (pyramid.at(level, code >> (3 * (level + 1))) == full_node)
        return true;
    return false;
  }
  bool can_grow_into(int x, int y, int z) const
  {
    return solid(x, y, z) && !is_visited(u32(x), u32(y), u32(z)) && exposed(x, y, z) &&
           !in_full_node(u32(x), u32(y), u32(z));
  }

  // Exact face mask of a box of solid voxels: a face is exposed when a cell of the layer beyond it
  // is empty or outside the grid.
  u8 box_faces(glm::ivec3 lo, glm::ivec3 hi, u8 known_hidden = 0) const
  {
    u8 faces = 0;
    for (int bit = 0; bit < 6; ++bit)
    {
      if (known_hidden & (1u << bit))
        continue;
      const int axis = mask_axis[bit];
      const int u = (axis + 1) % 3;
      const int v = (axis + 2) % 3;
      glm::ivec3 cell;
      cell[axis] = mask_sign[bit] < 0 ? lo[axis] - 1 : hi[axis] + 1;
      bool open = false;
      for (int b = lo[v]; b <= hi[v] && !open; ++b)
        for (int a = lo[u]; a <= hi[u] && !open; ++a)
        {
          cell[u] = a;
          cell[v] = b;
          open = !solid(cell.x, cell.y, cell.z);
        }
      if (open)
        faces |= u8(1u << bit);
    }
    return faces;
  }

  void emit(glm::ivec3 lo, glm::ivec3 hi, u8 faces)
  {
    VoxelBox box;
    for (int a = 0; a < 3; ++a)
    {
      box.min[a] = static_cast<u8>(lo[a]);
      box.max[a] = static_cast<u8>(hi[a]);
    }
    box.faces = faces;
    boxes->push_back(box);
  }

  void emit_node(u32 level, u32 index)
  {
    const u32 size = 2u << level;
    const glm::ivec3 node(morton_decode(index));
    const glm::ivec3 lo = node * int(size);
    const glm::ivec3 hi = lo + int(size) - 1;
    // A completely solid neighbour node hides the whole face without looking at its voxels.
    const int side = int(pyramid.side(level));
    u8 hidden = 0;
    for (int bit = 0; bit < 6; ++bit)
    {
      glm::ivec3 next = node;
      next[mask_axis[bit]] += mask_sign[bit];
      if (next[mask_axis[bit]] < 0 || next[mask_axis[bit]] >= side)
        continue;
      if (pyramid.at(level, morton_encode(u32(next.x), u32(next.y), u32(next.z))) == full_node)
        hidden |= u8(1u << bit);
    }
    const u8 faces = box_faces(lo, hi, hidden);
    if (faces)
      emit(lo, hi, faces);
  }

  // Greedy growth from an exposed voxel: a run along x, then whole rows along y, then whole
  // layers along z, through exposed voxels no box holds yet.
  void grow_from(u32 x, u32 y, u32 z)
  {
    if (is_visited(x, y, z) || !exposed(int(x), int(y), int(z)))
      return;
    glm::ivec3 lo(x, y, z);
    glm::ivec3 hi = lo;
    while (hi.x + 1 < dims.x && can_grow_into(hi.x + 1, lo.y, lo.z))
      ++hi.x;
    auto row_free = [&](int row_y, int row_z) {
      for (int a = lo.x; a <= hi.x; ++a)
        if (!can_grow_into(a, row_y, row_z))
          return false;
      return true;
    };
    while (hi.y + 1 < dims.y && row_free(hi.y + 1, lo.z))
      ++hi.y;
    auto layer_free = [&](int layer_z) {
      for (int b = lo.y; b <= hi.y; ++b)
        if (!row_free(b, layer_z))
          return false;
      return true;
    };
    while (hi.z + 1 < dims.z && layer_free(hi.z + 1))
      ++hi.z;
    for (int c = lo.z; c <= hi.z; ++c)
      for (int b = lo.y; b <= hi.y; ++b)
        for (int a = lo.x; a <= hi.x; ++a)
          mark_visited(u32(a), u32(b), u32(c));
    emit(lo, hi, box_faces(lo, hi));
  }
};
} // namespace

u32 morton_encode(u32 x, u32 y, u32 z) { return spread_bits(x) | (spread_bits(y) << 1) | (spread_bits(z) << 2); }
glm::uvec3 morton_decode(u32 code) { return {gather_bits(code), gather_bits(code >> 1), gather_bits(code >> 2)}; }

bool grid_fits_mesher(glm::u16vec3 dimensions)
{
  return dimensions.x <= max_meshed_axis && dimensions.y <= max_meshed_axis && dimensions.z <= max_meshed_axis;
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

void extract_surface_boxes(const u8* grid, glm::u16vec3 dimensions, MesherScratch& scratch, Array<VoxelBox>& boxes,
                           Array<VoxelBox>& chunks)
{
  boxes.clear();
  chunks.clear();
  if (!grid || !has_voxels(dimensions) || !grid_fits_mesher(dimensions))
    return;

  Run run{grid, dimensions, {}, nullptr, &boxes};
  Pyramid& pyramid = run.pyramid;
  const u32 largest = std::max({u32(dimensions.x), u32(dimensions.y), u32(dimensions.z)});
  while ((1u << pyramid.bits) < largest)
    ++pyramid.bits;
  u32 total = 0;
  for (u32 level = 0; level < levels; ++level)
  {
    const u32 shift = 3 * (level + 1);
    pyramid.count[level] = 3 * pyramid.bits > shift ? (1u << (3 * pyramid.bits - shift)) : 1u;
    pyramid.offset[level] = total;
    total += pyramid.count[level];
  }
  scratch.pyramid.assign(total, 0);
  pyramid.nodes = scratch.pyramid.data();
  scratch.visited.assign((voxel_count(dimensions) + 63) / 64, 0);
  run.visited = scratch.visited.data();

  // Level 0: a solid voxel marks its child bit as occupied and full.
  u16* level0 = pyramid.nodes + pyramid.offset[0];
  for (u32 z = 0; z < dimensions.z; ++z)
    for (u32 y = 0; y < dimensions.y; ++y)
    {
      const u8* row = grid + voxel_index(dimensions, 0, y, z);
      const u32 yz = morton_encode(0, y, z);
      for (u32 x = 0; x < dimensions.x; ++x)
        if (row[x])
        {
          const u32 code = yz | morton_encode(x, 0, 0);
          level0[code >> 3] |= u16(0x0101u << (code & 7));
        }
    }
  for (u32 level = 0; level + 1 < levels; ++level)
  {
    const u16* nodes = pyramid.nodes + pyramid.offset[level];
    u16* parents = pyramid.nodes + pyramid.offset[level + 1];
    for (u32 i = 0; i < pyramid.count[level]; ++i)
    {
      if (!nodes[i])
        continue;
      const u32 child = i & 7;
      parents[i >> 3] |= u16((nodes[i] == full_node ? 0x0101u : 0x0001u) << child);
    }
  }

  // Depth first under every occupied top node; each top node is one chunk.
  Array<u32>& stack = scratch.stack;
  for (u32 top = 0; top < pyramid.count[levels - 1]; ++top)
  {
    if (!pyramid.at(levels - 1, top))
      continue;
    const size_t first_box = boxes.size();
    stack.clear();
    stack.push_back(((levels - 1) << 24) | top);
    while (!stack.empty())
    {
      const u32 entry = stack.back();
      stack.pop_back();
      const u32 level = entry >> 24;
      const u32 index = entry & 0xFFFFFF;
      const u16 node = pyramid.at(level, index);
      if (node == full_node)
      {
        run.emit_node(level, index);
        continue;
      }
      if (level > 0)
      {
        for (int child = 7; child >= 0; --child)
          if (node & (1u << child))
            stack.push_back(((level - 1) << 24) | (index * 8 + u32(child)));
        continue;
      }
      for (u32 child = 0; child < 8; ++child)
        if (node & (1u << child))
        {
          const glm::uvec3 voxel = morton_decode(index * 8 + child);
          run.grow_from(voxel.x, voxel.y, voxel.z);
        }
    }
    if (boxes.size() == first_box)
      continue;
    VoxelBox chunk = boxes[first_box];
    for (size_t b = first_box + 1; b < boxes.size(); ++b)
      for (int a = 0; a < 3; ++a)
      {
        chunk.min[a] = std::min(chunk.min[a], boxes[b].min[a]);
        chunk.max[a] = std::max(chunk.max[a], boxes[b].max[a]);
      }
    chunk.faces = FaceBits::all;
    chunks.push_back(chunk);
  }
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
  return {side[0] ? box.max[0] : box.min[0], side[1] ? box.max[1] : box.min[1], side[2] ? box.max[2] : box.min[2]};
}

glm::uvec3 face_corner_point(const VoxelBox& box, u32 face, u32 corner)
{
  const u8* side = corner_sides[face % 6][corner & 3];
  return face_corner_voxel(box, face, corner) + glm::uvec3(side[0], side[1], side[2]);
}

void build_surface_indices(const VoxelBox* boxes, size_t count, glm::u16vec3 dimensions, Array<u32>& indices)
{
  indices.clear();
  indices.reserve(size_t(count_exposed_faces(boxes, count)) * 6);
  for (size_t i = 0; i < count; ++i)
    for (u32 bit = 0; bit < 6; ++bit)
    {
      if (!(boxes[i].faces & (1u << bit)))
        continue;
      const u32 face = face_of_mask_bit[bit];
      u32 corner_index[4];
      for (u32 corner = 0; corner < 4; ++corner)
      {
        const glm::uvec3 voxel = face_corner_voxel(boxes[i], face, corner);
        corner_index[corner] = encode_index(u32(voxel_index(dimensions, voxel.x, voxel.y, voxel.z)), face, corner);
      }
      indices.insert(indices.end(), {corner_index[2], corner_index[1], corner_index[0], corner_index[3],
                                     corner_index[2], corner_index[0]});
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
    faces += u32(__builtin_popcount(boxes[i].faces));
  return faces;
}
} // namespace Lumbra::Core::Voxels
