// The mesher: exposed boxes against a brute-force reference on random grids, the index encoding,
// brick masks and the Morton order.
#include "core/voxels/voxel_mesher.h"

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

namespace Lumbra::Core::Voxels
{
namespace
{
struct Grid
{
  glm::u16vec3 size;
  Array<u8> bytes;

  bool solid(int x, int y, int z) const
  {
    return voxel_in_grid(size, {x, y, z}) && bytes[voxel_index(size, u32(x), u32(y), u32(z))];
  }
};

// Face-mask bit -> direction, in the record's bit order (-Z, +Z, +Y, -Y, -X, +X).
const glm::ivec3 bit_direction[6] = {{0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {0, -1, 0}, {-1, 0, 0}, {1, 0, 0}};

Grid random_grid(std::mt19937& random, glm::u16vec3 size, float fill)
{
  Grid grid{size, Array<u8>(voxel_count(size), 0)};
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (u8& cell : grid.bytes)
    cell = unit(random) < fill ? u8(1 + random() % 255) : 0;
  return grid;
}

// Solid blobs: large solid regions with holes, so every pyramid level takes part.
Grid blob_grid(std::mt19937& random, glm::u16vec3 size)
{
  Grid grid{size, Array<u8>(voxel_count(size), 0)};
  const glm::vec3 centre = glm::vec3(size) * 0.5f;
  const float radius = float(std::min({size.x, size.y, size.z})) * 0.45f;
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (u32 z = 0; z < size.z; ++z)
    for (u32 y = 0; y < size.y; ++y)
      for (u32 x = 0; x < size.x; ++x)
      {
        const bool inside = glm::length(glm::vec3(x, y, z) + 0.5f - centre) < radius;
        if ((inside && unit(random) > 0.002f) || y < 3)
          grid.bytes[voxel_index(size, x, y, z)] = 7;
      }
  return grid;
}

// Checks the box list against the grid voxel by voxel.
void check_boxes(const Grid& grid, const Array<VoxelBox>& boxes)
{
  Array<int> owner(grid.bytes.size(), -1);
  for (size_t b = 0; b < boxes.size(); ++b)
  {
    const VoxelBox& box = boxes[b];
    ASSERT_NE(box.faces, 0) << "box " << b << " has no exposed face";
    u8 expected_faces = 0;
    for (int z = box.min[2]; z <= box.max[2]; ++z)
      for (int y = box.min[1]; y <= box.max[1]; ++y)
        for (int x = box.min[0]; x <= box.max[0]; ++x)
        {
          ASSERT_TRUE(grid.solid(x, y, z)) << "box " << b << " holds an empty voxel";
          int& holder = owner[voxel_index(grid.size, u32(x), u32(y), u32(z))];
          ASSERT_EQ(holder, -1) << "boxes " << holder << " and " << b << " overlap";
          holder = int(b);
          for (int bit = 0; bit < 6; ++bit)
          {
            const glm::ivec3 next = glm::ivec3(x, y, z) + bit_direction[bit];
            if (!grid.solid(next.x, next.y, next.z))
              expected_faces |= u8(1u << bit);
          }
        }
    EXPECT_EQ(box.faces, expected_faces) << "box " << b;
  }
  // Every voxel with an exposed face lies in a box.
  for (int z = 0; z < grid.size.z; ++z)
    for (int y = 0; y < grid.size.y; ++y)
      for (int x = 0; x < grid.size.x; ++x)
      {
        if (!grid.solid(x, y, z))
          continue;
        bool exposed = false;
        for (const glm::ivec3& d : bit_direction)
          exposed = exposed || !grid.solid(x + d.x, y + d.y, z + d.z);
        if (exposed)
        {
          ASSERT_NE(owner[voxel_index(grid.size, u32(x), u32(y), u32(z))], -1)
              << "exposed voxel " << x << "," << y << "," << z << " in no box";
        }
      }
}

// The exposed unit faces the boxes' indices draw, as (voxel, face number) pairs; each drawn face
// of a box is split into the unit faces of its voxels.
std::set<std::tuple<int, int, int, int>> drawn_unit_faces(const Grid& grid, const Array<VoxelBox>& boxes)
{
  std::set<std::tuple<int, int, int, int>> faces;
  for (const VoxelBox& box : boxes)
    for (int bit = 0; bit < 6; ++bit)
    {
      if (!(box.faces & (1u << bit)))
        continue;
      const glm::ivec3 d = bit_direction[bit];
      for (int z = box.min[2]; z <= box.max[2]; ++z)
        for (int y = box.min[1]; y <= box.max[1]; ++y)
          for (int x = box.min[0]; x <= box.max[0]; ++x)
          {
            const glm::ivec3 next = glm::ivec3(x, y, z) + d;
            const bool on_side = next.x < box.min[0] || next.x > box.max[0] || next.y < box.min[1] ||
                                 next.y > box.max[1] || next.z < box.min[2] || next.z > box.max[2];
            if (on_side && !grid.solid(next.x, next.y, next.z))
              faces.insert({x, y, z, face_of_mask_bit[bit]});
          }
    }
  return faces;
}
} // namespace

TEST(VoxelMesher, BoxesCoverExactlyTheExposedFacesOfRandomGrids)
{
  std::mt19937 random(1234);
  const struct
  {
    glm::u16vec3 size;
    float fill; // < 0: blobs
  } cases[] = {
      {{1, 1, 1}, 1.0f},   {{7, 5, 3}, 0.5f},     {{16, 16, 16}, 0.3f},  {{16, 16, 16}, 0.95f},
      {{33, 9, 40}, 0.7f}, {{64, 64, 64}, -1.0f}, {{70, 40, 35}, -1.0f}, {{2, 130, 2}, 0.9f},
      {{1, 1, 256}, 0.8f}, {{5, 5, 5}, 0.0f},     {{64, 8, 8}, 0.9f},    {{200, 6, 5}, 0.97f},
      {{256, 3, 3}, 1.0f},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.size.x << "x" << c.size.y << "x" << c.size.z << " fill " << c.fill);
    const Grid grid = c.fill < 0.0f ? blob_grid(random, c.size) : random_grid(random, c.size, c.fill);
    MesherScratch scratch;
    Array<VoxelBox> boxes, chunks;
    extract_surface_boxes(grid.bytes.data(), grid.size, scratch, boxes, chunks);
    check_boxes(grid, boxes);

    // The reference: every solid voxel face whose neighbour is empty or outside.
    std::set<std::tuple<int, int, int, int>> expected;
    for (int z = 0; z < grid.size.z; ++z)
      for (int y = 0; y < grid.size.y; ++y)
        for (int x = 0; x < grid.size.x; ++x)
          for (int bit = 0; bit < 6 && grid.solid(x, y, z); ++bit)
          {
            const glm::ivec3 next = glm::ivec3(x, y, z) + bit_direction[bit];
            if (!grid.solid(next.x, next.y, next.z))
              expected.insert({x, y, z, face_of_mask_bit[bit]});
          }
    EXPECT_EQ(drawn_unit_faces(grid, boxes), expected);

    // Chunk records bound their chunk's boxes: together they hold every box.
    for (const VoxelBox& box : boxes)
    {
      bool held = false;
      for (const VoxelBox& chunk : chunks)
        held =
            held || (chunk.min[0] <= box.min[0] && chunk.min[1] <= box.min[1] && chunk.min[2] <= box.min[2] &&
                     chunk.max[0] >= box.max[0] && chunk.max[1] >= box.max[1] && chunk.max[2] >= box.max[2]);
      EXPECT_TRUE(held);
    }
    EXPECT_EQ(boxes.empty(), chunks.empty());
  }
}

TEST(VoxelMesher, SolidCubeYieldsOnlySurfaceBoxesAndFewTriangles)
{
  const glm::u16vec3 size(32, 32, 32);
  const Array<u8> grid(voxel_count(size), 3);
  MesherScratch scratch;
  Array<VoxelBox> boxes, chunks;
  extract_surface_boxes(grid.data(), size, scratch, boxes, chunks);
  // One full top node: a single box with all six faces.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].faces, FaceBits::all);
  EXPECT_EQ(boxes[0].max[0], 31);
  ASSERT_EQ(chunks.size(), 1u);

  // Four such cubes side by side: growth crosses the chunk borders, so the block is one box and
  // no face between the chunks is drawn.
  const glm::u16vec3 wide(64, 64, 32);
  const Array<u8> wide_grid(voxel_count(wide), 3);
  extract_surface_boxes(wide_grid.data(), wide, scratch, boxes, chunks);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].faces, FaceBits::all);
  EXPECT_EQ(boxes[0].max[0], 63);
  EXPECT_EQ(boxes[0].max[1], 63);
}

TEST(VoxelMesher, TerracedGroundTakesOneBoxPerTerrace)
{
  // Ground 4 voxels high, with a terrace 4 voxels higher on its right half: the low box runs under
  // the terrace, the terrace sits on it, eleven faces in all.
  const glm::u16vec3 size(64, 10, 40);
  Array<u8> grid(voxel_count(size), 0);
  for (u32 z = 0; z < size.z; ++z)
    for (u32 x = 0; x < size.x; ++x)
      for (u32 y = 0; y < (x < 32 ? 4u : 8u); ++y)
        grid[voxel_index(size, x, y, z)] = 2;
  MesherScratch scratch;
  Array<VoxelBox> boxes, chunks;
  extract_surface_boxes(grid.data(), size, scratch, boxes, chunks);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(count_exposed_faces(boxes.data(), boxes.size()), 11u);
  check_boxes(Grid{size, grid}, boxes);
}

TEST(VoxelMesher, EmptyAndOversizedGridsYieldNothing)
{
  MesherScratch scratch;
  Array<VoxelBox> boxes(3), chunks(3);
  const Array<u8> one(1, 1);
  const glm::u16vec3 sizes[] = {{0, 4, 4}, {257, 1, 1}};
  for (const glm::u16vec3& size : sizes)
  {
    extract_surface_boxes(one.data(), size, scratch, boxes, chunks);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(chunks.empty());
  }
  const LocalBounds bounds = surface_bounds(boxes.data(), boxes.size());
  EXPECT_EQ(bounds.min, glm::vec3(0.0f));
  EXPECT_EQ(bounds.max, glm::vec3(0.0f));
}

TEST(VoxelMesher, OneVoxelGivesThirtySixIndicesAtItsCellCorners)
{
  const glm::u16vec3 size(3, 2, 2);
  Array<u8> grid(voxel_count(size), 0);
  grid[voxel_index(size, 2, 1, 0)] = 9;
  MesherScratch scratch;
  Array<VoxelBox> boxes, chunks;
  extract_surface_boxes(grid.data(), size, scratch, boxes, chunks);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].faces, FaceBits::all);
  Array<u32> indices;
  build_surface_indices(boxes.data(), boxes.size(), size, indices);
  ASSERT_EQ(indices.size(), 36u);

  const LocalBounds bounds = surface_bounds(boxes.data(), boxes.size());
  EXPECT_EQ(bounds.min, glm::vec3(1.5f, 0.5f, -0.5f));
  EXPECT_EQ(bounds.max, glm::vec3(2.5f, 1.5f, 0.5f));
  for (size_t t = 0; t < indices.size(); t += 3)
  {
    const u32 face = (indices[t] % 24) / 4;
    const glm::vec3 a = decode_index_position(indices[t], size);
    const glm::vec3 b = decode_index_position(indices[t + 1], size);
    const glm::vec3 c = decode_index_position(indices[t + 2], size);
    for (const glm::vec3& p : {a, b, c})
    {
      EXPECT_EQ(indices[t] / 24, u32(voxel_index(size, 2, 1, 0)));
      EXPECT_TRUE(glm::all(glm::greaterThanEqual(p, bounds.min)) &&
                  glm::all(glm::lessThanEqual(p, bounds.max)));
    }
    // Counter-clockwise seen from outside: the winding's normal is the face's outward normal.
    const glm::vec3 normal = glm::cross(b - a, c - a);
    EXPECT_EQ(normal, glm::vec3(face_normals[face])) << "face " << face;
  }
}

TEST(VoxelMesher, BrickMasksAndMortonOrder)
{
  const glm::u16vec3 size(3, 3, 1);
  Array<u8> grid(voxel_count(size), 0);
  grid[voxel_index(size, 0, 0, 0)] = 1;
  grid[voxel_index(size, 1, 1, 0)] = 1;
  grid[voxel_index(size, 2, 2, 0)] = 1;
  Array<u8> bricks;
  build_brick_masks(grid.data(), size, bricks);
  ASSERT_EQ(bricks.size(), 4u); // 2 x 2 x 1
  EXPECT_EQ(bricks[0], 0b1001); // (0,0) bit 0 and (1,1) bit 3
  EXPECT_EQ(bricks[1], 0);
  EXPECT_EQ(bricks[2], 0);
  EXPECT_EQ(bricks[3], 0b0001);

  const struct
  {
    glm::uvec3 voxel;
    u32 code;
  } codes[] = {{{1, 0, 0}, 1}, {{0, 1, 0}, 2}, {{0, 0, 1}, 4}, {{3, 0, 0}, 9}, {{255, 255, 255}, 0xFFFFFF}};
  for (const auto& c : codes)
  {
    EXPECT_EQ(morton_encode(c.voxel.x, c.voxel.y, c.voxel.z), c.code);
    EXPECT_EQ(morton_decode(c.code), c.voxel);
  }
}
} // namespace Lumbra::Core::Voxels
