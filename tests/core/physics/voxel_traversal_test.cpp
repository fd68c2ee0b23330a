// The grid walk against a brute-force reference that tests every solid voxel's cell as a box:
// a table of hand-placed rays (grazing faces and edges, starts inside, misses, rotated and scaled
// grids), random rays over random grids, the bound of long grids, the grid box test and the
// degenerate inputs that must give no hit.
#include "core/physics/voxel_traversal.h"

#include "core/voxels/voxel_grid.h"

#include <gtest/gtest.h>

#include <glm/gtc/constants.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace Lumbra::Core::Test
{
namespace
{
using namespace VoxelTraversal;
using Voxels::voxel_index;

// Serves both as the "nothing hit yet" distance in Reference and as the open slab bounds in
// brute_force.
constexpr float infinity = std::numeric_limits<float>::infinity();

// Owns the voxel bytes, all zero at first; a zero byte is empty and any other value is solid.
// view() lends a pointer into `voxels`, so a GridView must not outlive its Grid.
struct Grid
{
  glm::u16vec3 dimensions;
  std::vector<u8> voxels;

  explicit Grid(glm::u16vec3 size) : dimensions(size), voxels(Voxels::voxel_count(size), 0) {}
  void set(int x, int y, int z, u8 value = 1) { voxels[voxel_index(dimensions, x, y, z)] = value; }
  GridView view() const { return {voxels.data(), dimensions}; }
};

struct Reference
{
  bool hit = false;
  float distance = infinity;
  glm::ivec3 voxel{0};
  glm::vec3 local_normal{0.0f};
  // Only a gap between distance and runner_up bigger than rounding makes the nearest voxel
  // unambiguous; a tie at a shared face or edge lets either voxel be right.
  float runner_up = infinity; // the second nearest voxel's distance, to spot ambiguous rays
};

// Every solid voxel's cell [v - 0.5, v + 0.5) as a box, in the grid's local frame computed here from
// the placement by hand. A cell counts when the ray runs through it for a non-zero length.
Reference brute_force(const Grid& grid, const GridPlacement& placement, glm::vec3 origin, glm::vec3 direction,
                      float max_distance)
{
  // Because the world-to-local map below is affine, local o + t * d is the image of world origin +
  // t * direction, so with a unit direction every t found here is a world distance.
  direction = glm::normalize(direction);
  const glm::quat inverse = glm::inverse(glm::normalize(placement.orientation));
  // Cells are centred on integer coordinates, with the pivot's local point placed at the node
  // position.
  const glm::vec3 o = inverse * (origin - placement.position) / placement.size + placement.pivot;
  const glm::vec3 d = inverse * direction / placement.size;
  Reference best;
  for (int z = 0; z < grid.dimensions.z; ++z)
    for (int y = 0; y < grid.dimensions.y; ++y)
      for (int x = 0; x < grid.dimensions.x; ++x)
      {
        if (!grid.voxels[voxel_index(grid.dimensions, x, y, z)])
          continue;
        // Cell v spans v - 0.5 to v + 0.5 on each axis.
        const glm::vec3 low = glm::vec3(x, y, z) - 0.5f;
        const glm::vec3 high = glm::vec3(x, y, z) + 0.5f;
        float enter = -infinity, exit = infinity;
        glm::vec3 near_t(-infinity);
        bool outside = false;
        for (int i = 0; i < 3; ++i)
        {
          // A ray parallel to this axis never crosses its slab, so it counts only if it starts
          // inside it. The test is half-open: at y = 1.5 the bar's cell (high 1.5) fails 1.5 <
          // 1.5, which is why grazing the top face misses while grazing the bottom face hits.
          if (d[i] == 0.0f)
          {
            outside |= !(o[i] >= low[i] && o[i] < high[i]);
            continue;
          }
          // Slab method: a and b are the ray parameters at the two planes on this axis. The cell
          // is entered at the latest near plane and left at the earliest far plane.
          const float a = (low[i] - o[i]) / d[i];
          const float b = (high[i] - o[i]) / d[i];
          near_t[i] = std::min(a, b);
          enter = std::max(enter, near_t[i]);
          exit = std::min(exit, std::max(a, b));
        }
        // Requiring enter < exit drops cells that are only touched. For the diagonal case (origin
        // (-1.5, -0.5, 0), d = (1, 1, 0) / sqrt(2)), cell (0, 0, 0) has an x range of 1.414 to
        // 2.828 and a y range of 0 to 1.414, so enter == exit == 1.414 and the corner touch is
        // skipped. Requiring exit > 0 drops cells wholly behind the origin.
        if (outside || !(enter < exit) || !(exit > 0.0f))
          continue;
        // An origin inside the cell gives enter <= 0, so the hit distance clamps to 0.
        const float t = std::max(enter, 0.0f);
        if (t < best.distance)
        {
          // The replaced best becomes the runner-up; otherwise the runner-up keeps the smaller
          // distance.
          best.runner_up = best.distance;
          best.hit = true;
          best.distance = t;
          best.voxel = glm::ivec3(x, y, z);
          best.local_normal = glm::vec3(0.0f);
          // A normal is only derived for entries from outside; a start inside or on the face
          // leaves it zero. If the ray enters through an edge, every axis tied at `enter` gets a
          // component, for example (-1, -1, 0).
          if (enter > 0.0f)
            for (int i = 0; i < 3; ++i)
              if (d[i] != 0.0f && near_t[i] == enter)
                best.local_normal[i] = d[i] > 0.0f ? -1.0f : 1.0f;
        }
        else
          best.runner_up = std::min(best.runner_up, t);
      }
  // The maximum is exclusive: a hit exactly at it is no hit. A NaN maximum also fails this
  // comparison.
  if (!(best.distance < max_distance))
    best.hit = false;
  return best;
}

// Scaling by the sign of size flips a normal on mirrored axes: with size.x = -1, local (1, 0, 0)
// becomes world (-1, 0, 0). Normalising turns edge normals such as (-1, -1, 0) into unit length.
glm::vec3 world_normal(const GridPlacement& placement, glm::vec3 local)
{
  return glm::normalize(placement.orientation) * glm::normalize(local * glm::sign(placement.size));
}

// A 6 x 4 x 5 grid with a few landmarks: a two-voxel bar, a corner pair for diagonal rays and a
// floor row.
Grid landmark_grid()
{
  Grid grid(glm::u16vec3(6, 4, 5));
  grid.set(2, 1, 2);
  grid.set(3, 1, 2);
  // The diagonal ray enters this cell with enter == exit, which the reference rejects.
  grid.set(0, 0, 0); // touched only at a corner by the diagonal ray
  grid.set(1, 2, 0); // met by the diagonal ray after stepping through an edge
  grid.set(0, 2, 0); // touched only along an edge by it
  // The whole z = 4 row is solid, for the floor and the grid's low-face cases.
  for (int x = 0; x < 6; ++x)
    grid.set(x, 0, 4);
  return grid;
}

TEST(VoxelTraversalTest, RaysMatchTheBruteForceReference)
{
  const Grid grid = landmark_grid();
  const float root2 = std::sqrt(2.0f);
  const glm::quat quarter_turn_y = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 1, 0));
  const glm::quat tilted = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3)));
  struct Case
  {
    const char* name;
    GridPlacement placement;
    glm::vec3 origin;
    glm::vec3 direction;
    float max_distance;
    bool hit;
    glm::ivec3 voxel;       // expected when hit
    // A negative value means the exact distance is not worked out by hand, so only the reference
    // is checked.
    float distance;         // expected when hit; < 0: only compared with the reference
    glm::vec3 local_normal; // expected when hit
  };
  const GridPlacement identity;
  GridPlacement moved;
  moved.position = glm::vec3(10, -3, 7);
  moved.pivot = glm::vec3(2.5f, 0, 2);
  GridPlacement turned = moved;
  // Example for the "turned and scaled" case. World origin (10, -2.5, -20) minus the position is
  // (0, 0.5, -27). The inverse quarter turn maps this to (27, 0.5, 0); dividing by size gives
  // (13.5, 1, 2/3·0) = (13.5, 1, 0), and adding the pivot gives (16, 1, 2). The +z direction
  // becomes (-0.5, 0, 0) per world unit, so reaching the bar's far face at x = 3.5 takes (16 -
  // 3.5) / 0.5 = 25.
  turned.orientation = quarter_turn_y;
  turned.size = glm::vec3(2.0f, 0.5f, 3.0f);
  GridPlacement mirrored = identity;
  // A negative x size mirrors the grid. World x = -9 maps to local x = 9, moving toward -x, so
  // voxel 3's face at 3.5 is met after 5.5.
  mirrored.size = glm::vec3(-1.0f, 1.0f, 1.0f);
  GridPlacement skewed = moved;
  skewed.orientation = tilted;
  // The ray is built to pass through the world point of local (2.5, 1, 2), the face shared by the
  // bar's two voxels.
  skewed.size = glm::vec3(0.75f, 1.5f, 1.25f);

  const Case cases[] = {
      {"straight into the bar's end face",
       identity,
       {-3, 1, 2},
       {1, 0, 0},
       100,
       true,
       {2, 1, 2},
       4.5f,
       {-1, 0, 0}},
      {"straight miss beside the bar", identity, {-3, 1, 3}, {1, 0, 0}, 100, false, {}, 0, {}},
      {"from the far side: the other end",
       identity,
       {9, 1, 2},
       {-1, 0, 0},
       100,
       true,
       {3, 1, 2},
       5.5f,
       {1, 0, 0}},
      {"non-unit direction is normalised",
       identity,
       {-3, 1, 2},
       {7, 0, 0},
       100,
       true,
       {2, 1, 2},
       4.5f,
       {-1, 0, 0}},
      {"grazing the bar's top face belongs to the empty row above",
       identity,
       {-3, 1.5f, 2},
       {1, 0, 0},
       100,
       false,
       {},
       0,
       {}},
      {"grazing the bar's bottom face belongs to the bar",
       identity,
       {-3, 0.5f, 2},
       {1, 0, 0},
       100,
       true,
       {2, 1, 2},
       4.5f,
       {-1, 0, 0}},
      {"along the grid's low face belongs to the grid",
       identity,
       {-3, -0.5f, 4},
       {1, 0, 0},
       100,
       true,
       {0, 0, 4},
       2.5f,
       {-1, 0, 0}},
      {"along the grid's high face is outside", identity, {-3, 3.5f, 2}, {1, 0, 0}, 100, false, {}, 0, {}},
      {"through edges: steps diagonally past corner-touched voxels",
       identity,
       {-1.5f, -0.5f, 0},
       {1, 1, 0},
       100,
       true,
       {1, 2, 0},
       2.0f * root2,
       {-1, -1, 0}},
      {"down onto the floor row", identity, {4, 9, 4}, {0, -1, 0}, 100, true, {4, 0, 4}, 8.5f, {0, 1, 0}},
      {"starting inside a solid voxel",
       identity,
       {2.2f, 1.1f, 2.0f},
       {0, 0, 1},
       100,
       true,
       {2, 1, 2},
       0.0f,
       {0, 0, -1}},
      {"inside a solid voxel, dominant axis picks the normal",
       identity,
       {3.0f, 1.0f, 2.1f},
       {-0.3f, 0.9f, 0.1f},
       100,
       true,
       {3, 1, 2},
       0.0f,
       {0, -1, 0}},
      {"starting in an empty cell inside the grid",
       identity,
       {0.0f, 1.0f, 2.0f},
       {1, 0, 0},
       100,
       true,
       {2, 1, 2},
       1.5f,
       {-1, 0, 0}},
      {"leaving the grid from inside sees nothing behind",
       identity,
       {4.0f, 1.0f, 2.0f},
       {1, 0, 0},
       100,
       false,
       {},
       0,
       {}},
      {"on the bar's face, pointing in: distance 0 with that face",
       identity,
       {1.5f, 1.0f, 2.0f},
       {1, 0, 0},
       100,
       true,
       {2, 1, 2},
       0.0f,
       {-1, 0, 0}},
      {"hit exactly at the maximum is no hit", identity, {-3, 1, 2}, {1, 0, 0}, 4.5f, false, {}, 0, {}},
      {"hit just below the maximum",
       identity,
       {-3, 1, 2},
       {1, 0, 0},
       4.5001f,
       true,
       {2, 1, 2},
       4.5f,
       {-1, 0, 0}},
      {"pointing away", identity, {-3, 1, 2}, {-1, 0, 0}, 100, false, {}, 0, {}},
      {"moved by node and pivot", moved, {0, -2, 7}, {1, 0, 0}, 100, true, {2, 1, 2}, 9.0f, {-1, 0, 0}},
      {"turned and scaled: enters through the bar's far end",
       turned,
       {10, -2.5f, -20},
       {0, 0, 1},
       100,
       true,
       {3, 1, 2},
       25.0f,
       {1, 0, 0}},
      {"mirrored on x", mirrored, {-9, 1, 2}, {1, 0, 0}, 100, true, {3, 1, 2}, 5.5f, {1, 0, 0}},
      {"tilted and scaled, aimed at the bar's centre",
       skewed,
       skewed.position + tilted * ((glm::vec3(2.5f, 1, 2) - skewed.pivot) * skewed.size) +
           glm::vec3(-6, 4, -5),
       glm::vec3(6, -4, 5),
       100,
       true,
       {2, 1, 2},
       -1,
       {}},
  };
  for (const Case& test : cases)
  {
    SCOPED_TRACE(test.name);
    GridHit hit;
    // The -7 sentinel shows whether a miss writes to the record.
    hit.distance = -7.0f;
    const bool found =
        raycast_grid(grid.view(), test.placement, test.origin, test.direction, test.max_distance, &hit);
    const Reference reference =
        brute_force(grid, test.placement, test.origin, test.direction, test.max_distance);
    ASSERT_EQ(found, test.hit);
    // The table itself is checked against the brute-force reference, so a wrong hand-made
    // expectation fails here rather than hiding a traversal fault.
    ASSERT_EQ(reference.hit, test.hit) << "the table disagrees with the reference";
    if (!found)
    {
      EXPECT_EQ(hit.distance, -7.0f) << "a miss leaves the record alone";
      continue;
    }
    EXPECT_EQ(hit.voxel, test.voxel);
    EXPECT_EQ(reference.voxel, test.voxel);
    EXPECT_NEAR(hit.distance, reference.distance, 1e-4f);
    if (test.distance >= 0.0f)
    {
      EXPECT_NEAR(hit.distance, test.distance, 1e-5f);
    }
    const glm::vec3 unit = glm::normalize(test.direction);
    // The reported position has to lie on the normalised ray at the reported distance.
    EXPECT_NEAR(glm::length(hit.position - (test.origin + hit.distance * unit)), 0.0f, 1e-4f);
    EXPECT_NEAR(glm::length(hit.normal), 1.0f, 1e-5f);
    // This holds for starts inside a voxel too, where no entry face exists.
    EXPECT_LE(glm::dot(hit.normal, unit), 0.0f) << "the normal faces the ray";
    if (test.local_normal != glm::vec3(0.0f))
    {
      const glm::vec3 expected = world_normal(test.placement, test.local_normal);
      EXPECT_NEAR(glm::length(hit.normal - expected), 0.0f, 1e-5f);
      // The reference only derives a normal on a strict entry from outside. Starts inside or on a
      // face (distance 0) are checked against the table alone.
      if (reference.distance > 0.0f)
      {
        EXPECT_EQ(reference.local_normal, test.local_normal);
      }
    }
  }
}

TEST(VoxelTraversalTest, RandomRaysOverRandomGridsMatchTheReference)
{
  // A fixed seed makes every grid and ray repeat from run to run.
  std::mt19937 random(20261213);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  u32 hits = 0, rays = 0;
  for (int g = 0; g < 12; ++g)
  {
    // Each dimension is between 3 and 11.
    Grid grid(glm::u16vec3(3 + random() % 9, 3 + random() % 9, 3 + random() % 9));
    const u32 density = 5 + random() % 30; // percent
    for (u8& voxel : grid.voxels)
      voxel = random() % 100 < density ? static_cast<u8>(1 + random() % 255) : 0;
    GridPlacement placement;
    // Odd grids get a random placement with positive sizes from 0.5 to 2.5 per axis; even grids
    // keep the default placement.
    if (g % 2)
    {
      placement.position = glm::vec3(unit(random), unit(random), unit(random)) * 20.0f;
      placement.orientation =
          glm::angleAxis(unit(random) * 3.0f, glm::normalize(glm::vec3(unit(random), unit(random), 1.0f)));
      placement.size = glm::vec3(0.5f) + glm::abs(glm::vec3(unit(random), unit(random), unit(random))) * 2.0f;
      placement.pivot = glm::vec3(grid.dimensions) * 0.5f;
    }
    // Cells span -0.5 to dimensions - 0.5, so dimensions * 0.5 - 0.5 is the grid's local centre.
    // It is mapped to the world the same way the reference maps back.
    const glm::vec3 middle =
        placement.position +
        glm::normalize(placement.orientation) *
            ((glm::vec3(grid.dimensions) * 0.5f - 0.5f - placement.pivot) * placement.size);
    for (int r = 0; r < 150; ++r, ++rays)
    {
      // Half the rays start far out and aim near the middle; half start anywhere near the grid.
      const glm::vec3 direction(unit(random), unit(random), unit(random));
      const glm::vec3 origin = r % 2 ? middle - glm::normalize(direction) * 40.0f +
                                           glm::vec3(unit(random), unit(random), unit(random)) * 4.0f
                                     : middle + glm::vec3(unit(random), unit(random), unit(random)) * 12.0f;
      // Every fifth ray gets a maximum from 20 to 60, so the bound is exercised alongside the
      // usual far one.
      const float max_distance = r % 5 == 0 ? 20.0f + 40.0f * std::abs(unit(random)) : 1000.0f;
      GridHit hit;
      const bool found = raycast_grid(grid.view(), placement, origin, direction, max_distance, &hit);
      const Reference reference = brute_force(grid, placement, origin, direction, max_distance);
      // A reference hit within rounding of the maximum may fall either way.
      if (reference.hit != found && std::abs(reference.distance - max_distance) < 1e-3f)
        continue;
      ASSERT_EQ(found, reference.hit) << "grid " << g << " ray " << r;
      if (!found)
        continue;
      ++hits;
      ASSERT_NEAR(hit.distance, reference.distance, 2e-4f) << "grid " << g << " ray " << r;
      // The voxel is compared only when no second voxel lies within 1e-3 of the nearest; otherwise
      // either answer is accepted.
      if (reference.runner_up - reference.distance > 1e-3f)
      {
        EXPECT_EQ(hit.voxel, reference.voxel) << "grid " << g << " ray " << r;
      }
    }
  }
  EXPECT_GT(hits, rays / 4) << "the rays should mostly meet something";
}

TEST(VoxelTraversalTest, LongGridsAreWalkedToTheirEnd)
{
  // Far more cells than any fixed step cap would allow before the only solid voxel.
  Grid line(glm::u16vec3(3000, 1, 1));
  // The origin starts one unit before cell 0's centre, and cell 2999's near face is at 2998.5, so
  // the expected distance is 2999.5.
  line.set(2999, 0, 0);
  GridHit hit;
  ASSERT_TRUE(
      raycast_grid(line.view(), GridPlacement{}, glm::vec3(-1, 0, 0), glm::vec3(1, 0, 0), 1e6f, &hit));
  EXPECT_EQ(hit.voxel, glm::ivec3(2999, 0, 0));
  EXPECT_FLOAT_EQ(hit.distance, 2999.5f);

  Grid cube(glm::u16vec3(300, 300, 300));
  cube.set(299, 299, 299);
  // The offset keeps the ray off the exact diagonal, so it steps through many cells on different
  // axes on its way to the far corner.
  const glm::vec3 origin(-1.0f, -1.3f, -0.7f);
  ASSERT_TRUE(raycast_grid(cube.view(), GridPlacement{}, origin, glm::vec3(299.0f) - origin, 1e6f, &hit));
  EXPECT_EQ(hit.voxel, glm::ivec3(299));
}

TEST(VoxelTraversalTest, GridBoxFrontAndBackFaces)
{
  const glm::u16vec3 dimensions(4, 2, 6); // local box -0.5 .. (3.5, 1.5, 5.5)
  GridPlacement placement;
  placement.position = glm::vec3(0, 0, 10);
  // With size 2 and position z = 10, the box spans world z 9 to 21. A ray up +z from z = 0 meets
  // the front at 9 and the back at 21, and local (x, y) = (1, 0.7) falls in column (1, 1).
  placement.size = glm::vec3(2.0f);
  struct Case
  {
    const char* name;
    glm::vec3 origin;
    glm::vec3 direction;
    bool back_faces;
    bool hit;
    float distance;
    glm::vec3 normal;
    glm::ivec3 voxel;
  };
  const Case cases[] = {
      {"front face from outside", {2, 1.4f, 0}, {0, 0, 1}, false, true, 9.0f, {0, 0, -1}, {1, 1, 0}},
      {"back face from outside", {2, 1.4f, 0}, {0, 0, 1}, true, true, 21.0f, {0, 0, -1}, {1, 1, 5}},
      {"inside, front faces: distance 0", {2, 1.4f, 16}, {0, 0, 1}, false, true, 0.0f, {0, 0, -1}, {1, 1, 3}},
      {"inside, back faces: the exit", {2, 1.4f, 16}, {0, 0, -1}, true, true, 7.0f, {0, 0, 1}, {1, 1, 0}},
      {"from the far side", {4.6f, 1.4f, 30}, {0, 0, -1}, false, true, 9.0f, {0, 0, 1}, {2, 1, 5}},
      {"beside the box", {9, 1, 0}, {0, 0, 1}, false, false, 0, {}, {}},
      {"box behind the origin", {2, 1.4f, 30}, {0, 0, 1}, true, false, 0, {}, {}},
  };
  for (const Case& test : cases)
  {
    SCOPED_TRACE(test.name);
    LocalRay ray;
    ASSERT_TRUE(make_local_ray(placement, test.origin, test.direction, ray));
    GridHit hit;
    ASSERT_EQ(raycast_grid_box(dimensions, ray, 100.0f, test.back_faces, &hit), test.hit);
    if (!test.hit)
      continue;
    EXPECT_FLOAT_EQ(hit.distance, test.distance);
    EXPECT_EQ(hit.normal, test.normal);
    EXPECT_EQ(hit.voxel, test.voxel);
    // With the maximum equal to the hit distance the box test must also report nothing, so its
    // bound is exclusive too.
    EXPECT_FALSE(raycast_grid_box(dimensions, ray, test.distance, test.back_faces, &hit))
        << "not below the maximum";
  }
}

TEST(VoxelTraversalTest, DegenerateInputsGiveNoHit)
{
  Grid grid(glm::u16vec3(2, 2, 2));
  // Every voxel is solid, so any miss in these cases comes from the input and not from empty
  // space.
  std::fill(grid.voxels.begin(), grid.voxels.end(), u8(1));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  GridPlacement flat;
  flat.size = glm::vec3(1.0f, 0.0f, 1.0f);
  GridPlacement broken_rotation;
  // An all-zero quaternion has no rotation to normalise.
  broken_rotation.orientation = glm::quat(0, 0, 0, 0);
  struct Case
  {
    const char* name;
    GridView view;
    GridPlacement placement;
    glm::vec3 origin;
    glm::vec3 direction;
    float max_distance;
  };
  const Case cases[] = {
      {"zero direction", grid.view(), {}, {-5, 0.5f, 0.5f}, {0, 0, 0}, 100},
      {"non-finite direction", grid.view(), {}, {-5, 0.5f, 0.5f}, {nan, 1, 0}, 100},
      {"non-finite origin", grid.view(), {}, {infinity, 0.5f, 0.5f}, {1, 0, 0}, 100},
      {"zero node size", grid.view(), flat, {-5, 0, 0}, {1, 0, 0}, 100},
      {"zero rotation", grid.view(), broken_rotation, {-5, 0, 0}, {1, 0, 0}, 100},
      {"zero maximum", grid.view(), {}, {0, 0, 0}, {1, 0, 0}, 0},
      {"negative maximum", grid.view(), {}, {-5, 0, 0}, {1, 0, 0}, -1},
      {"NaN maximum", grid.view(), {}, {-5, 0, 0}, {1, 0, 0}, nan},
      {"zero dimension", {grid.voxels.data(), glm::u16vec3(2, 0, 2)}, {}, {-5, 0, 0}, {1, 0, 0}, 100},
      {"no bytes", {nullptr, glm::u16vec3(2, 2, 2)}, {}, {-5, 0, 0}, {1, 0, 0}, 100},
  };
  for (const Case& test : cases)
  {
    SCOPED_TRACE(test.name);
    GridHit hit;
    EXPECT_FALSE(
        raycast_grid(test.view, test.placement, test.origin, test.direction, test.max_distance, &hit));
    LocalRay ray;
    // The box test runs only where the view has bytes and make_local_ray accepts the placement and
    // ray; the cases it rejects are covered by raycast_grid's result alone.
    if (test.view.voxels && make_local_ray(test.placement, test.origin, test.direction, ray))
    {
      EXPECT_FALSE(raycast_grid_box(test.view.dimensions, ray, test.max_distance, false, &hit));
    }
  }
}

TEST(VoxelTraversalTest, BoundingSphereHoldsTheWholePlacedGrid)
{
  const glm::u16vec3 dimensions(5, 2, 9);
  GridPlacement placement;
  placement.position = glm::vec3(3, -1, 4);
  placement.orientation = glm::angleAxis(1.1f, glm::normalize(glm::vec3(1, -2, 0.5f)));
  // A negative z size mirrors the grid, so the sphere has to hold for mirrored placements as well.
  placement.size = glm::vec3(0.5f, 3.0f, -2.0f);
  placement.pivot = glm::vec3(1, 0, 4);
  glm::vec3 center;
  float radius;
  grid_bounding_sphere(dimensions, placement, center, radius);
  const Voxels::LocalBounds box = Voxels::local_bounds(dimensions);
  float farthest = 0.0f;
  for (int corner = 0; corner < 8; ++corner)
  {
    // Bits 0, 1 and 2 of `corner` pick the max or min side of x, y and z, so the loop visits all
    // eight corners of the local box.
    const glm::vec3 local(corner & 1 ? box.max.x : box.min.x, corner & 2 ? box.max.y : box.min.y,
                          corner & 4 ? box.max.z : box.min.z);
    const glm::vec3 world =
        placement.position + placement.orientation * ((local - placement.pivot) * placement.size);
    farthest = std::max(farthest, glm::length(world - center));
  }
  // The farthest corner must lie on the sphere, within rounding. A bigger radius fails this check,
  // and so does a smaller one that leaves a corner outside.
  EXPECT_NEAR(farthest, radius, 1e-4f) << "every corner on the sphere: the tightest one around the box";
}
} // namespace
} // namespace Lumbra::Core::Test
