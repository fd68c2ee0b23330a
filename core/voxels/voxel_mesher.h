// Meshing of voxel grids: brick occupancy masks, the exposed-box merge over bit rows of occupancy
// (surface boxes and their per-chunk bounds), and the index encoding the renderer decodes. Pure
// functions of a grid snapshot: any thread may call them, each with its own scratch.
//
// Boxes use the cell convention of voxel_grid.h: box [min, max] (inclusive voxel coordinates)
// covers the local region min - 0.5 .. max + 0.5.
#pragma once
#include "core/memory.h"
#include "core/types.h"
#include "core/voxels/voxel_grid.h"

#include <glm/ext/vector_uint3_sized.hpp>
#include <glm/vec3.hpp>

namespace Lumbra::Core::Voxels
{
// Box coordinates are bytes, so the mesher handles at most this many voxels per axis.
constexpr u32 max_meshed_axis = 256;

// Face-mask bits of a box record (a set bit: that face of the box is exposed).
namespace FaceBits
{
constexpr u8 negative_z = 1u << 0;
constexpr u8 positive_z = 1u << 1;
constexpr u8 positive_y = 1u << 2;
constexpr u8 negative_y = 1u << 3;
constexpr u8 negative_x = 1u << 4;
constexpr u8 positive_x = 1u << 5;
constexpr u8 all = 0x3F;
} // namespace FaceBits

// Face numbers of the index encoding: 0 -Z, 1 -X, 2 +X, 3 +Y, 4 -Y, 5 +Z.
constexpr u32 face_count = 6;
// Face number of face-mask bit b.
constexpr u8 face_of_mask_bit[6] = {0, 5, 3, 4, 1, 2};
// Outward normal of each face number.
extern const glm::ivec3 face_normals[6];

// The 7-byte record of a surface or chunk box.
struct VoxelBox
{
  u8 min[3];
  u8 max[3];
  u8 faces; // FaceBits
};
static_assert(sizeof(VoxelBox) == 7);

// True when the grid can be meshed: every axis at most max_meshed_axis.
bool grid_fits_mesher(glm::u16vec3 dimensions);

// One byte per 2x2x2 brick: brick (bx, by, bz) at bx + BX*(by + BY*bz), BX = ceil(X/2),
// BY = ceil(Y/2); bit (x&1) + 2*(y&1) + 4*(z&1) set for a solid voxel.
void build_brick_masks(const u8* grid, glm::u16vec3 dimensions, Array<u8>& bricks);

// Working memory of one mesher run; keep one per thread and reuse it.
struct MesherScratch
{
  Array<u64> solid;             // one bit per voxel, rows along x
  Array<u64> exposed;           // solid voxels with an empty or outside neighbour
  Array<u64> claimed;           // voxels already inside a box
  Array<VoxelBox> chunk_bounds; // per 32^3 chunk in Morton order
};

// Morton code of a voxel: bit i of x at 3i, of y at 3i+1, of z at 3i+2.
u32 morton_encode(u32 x, u32 y, u32 z);
glm::uvec3 morton_decode(u32 code);

// Extracts the surface boxes of the grid: disjoint boxes of solid voxels that together hold every
// voxel with an exposed face (a face whose neighbour is empty or outside the grid); each box's
// face mask has exactly the faces along which at least one of its voxels is exposed. A box starts
// at an exposed voxel and may take enclosed solid voxels along as it grows, but enclosed regions
// on their own produce no boxes. `chunks` receives one record per 32^3 chunk in which boxes
// started: the bounds of those boxes, all faces set. A grid that does not fit the mesher or has no
// voxels yields nothing.
void extract_surface_boxes(const u8* grid, glm::u16vec3 dimensions, MesherScratch& scratch,
                           Array<VoxelBox>& boxes, Array<VoxelBox>& chunks);

// Local bounds (voxel units) of the boxes with a non-zero face mask; zero bounds without any.
LocalBounds surface_bounds(const VoxelBox* boxes, size_t count);

// index = v*24 + face*4 + corner, v the linear grid index of the corner voxel. Six indices per
// exposed face: (c2, c1, c0), (c3, c2, c0).
inline u32 encode_index(u32 linear_voxel, u32 face, u32 corner)
{
  return linear_voxel * 24 + face * 4 + corner;
}
// The corner voxel of a box for a face number and corner 0..3.
glm::uvec3 face_corner_voxel(const VoxelBox& box, u32 face, u32 corner);
// The lattice point of that vertex: the corner of its voxel's cell on the face, as voxel + (0 or
// 1) per axis; its local position is the point - 0.5.
glm::uvec3 face_corner_point(const VoxelBox& box, u32 face, u32 corner);
// Appends six indices per exposed face of every box.
void build_surface_indices(const VoxelBox* boxes, size_t count, glm::u16vec3 dimensions, Array<u32>& indices);
// Decodes one index into the local position (voxel units) of its vertex: the corner of the voxel
// cell that lies on the face, as the vertex program places it.
glm::vec3 decode_index_position(u32 index, glm::u16vec3 dimensions);

// Exposed-face count of all boxes (two triangles each).
u32 count_exposed_faces(const VoxelBox* boxes, size_t count);
} // namespace Lumbra::Core::Voxels
