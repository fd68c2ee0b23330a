// Voxel shapes into the G-buffer, vertex side: no vertex buffer. Each index of the shape's
// surface index buffer names a corner of one face of one voxel,
//   index = v * 24 + face * 4 + corner,   v = x + X * (y + Y * z),
// and the vertex sits at that corner of the voxel's cube (centred on the voxel's integer
// coordinates, 0.5 to either side). Box faces span many voxels: their corners belong to the
// box's corner voxels, so one quad covers the whole box side.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(set = 0, binding = 0, std140) uniform PerInstanceVertex
{
  mat4 world_view_projection; // grid space (voxel units) to clip space
  mat4 world;                 // grid space to world space
  mat4 normal_matrix;         // inverse transpose of the world matrix's 3 x 3 part
  uvec4 dimensions;           // X, Y, Z, 0
} per_instance;

layout(location = 0) out vec3 out_grid_position;
layout(location = 1) out vec3 out_world_normal;
layout(location = 2) flat out uint out_face;

// Face numbers: 0 -Z, 1 -X, 2 +X, 3 +Y, 4 -Y, 5 +Z.
const vec3 face_normals[6] = vec3[6](vec3(0.0, 0.0, -1.0), vec3(-1.0, 0.0, 0.0), vec3(1.0, 0.0, 0.0),
                                     vec3(0.0, 1.0, 0.0), vec3(0.0, -1.0, 0.0), vec3(0.0, 0.0, 1.0));

// Per face and corner, the side of the voxel's cube on each axis (0 low, 1 high), in the order
// the index builder numbers the corners.
const vec3 corner_sides[24] = vec3[24](
    vec3(0, 0, 0), vec3(1, 0, 0), vec3(1, 1, 0), vec3(0, 1, 0),  // -Z
    vec3(0, 0, 1), vec3(0, 0, 0), vec3(0, 1, 0), vec3(0, 1, 1),  // -X
    vec3(1, 0, 0), vec3(1, 0, 1), vec3(1, 1, 1), vec3(1, 1, 0),  // +X
    vec3(0, 1, 0), vec3(1, 1, 0), vec3(1, 1, 1), vec3(0, 1, 1),  // +Y
    vec3(1, 0, 0), vec3(0, 0, 0), vec3(0, 0, 1), vec3(1, 0, 1),  // -Y
    vec3(1, 0, 1), vec3(0, 0, 1), vec3(0, 1, 1), vec3(1, 1, 1)); // +Z

void main()
{
  uint index = uint(gl_VertexIndex);
  uint voxel_index = index / 24u;
  uint face = (index % 24u) / 4u;
  uint corner = index % 4u;
  uint size_x = max(per_instance.dimensions.x, 1u);
  uint size_y = max(per_instance.dimensions.y, 1u);
  uvec3 voxel = uvec3(voxel_index % size_x, (voxel_index / size_x) % size_y, voxel_index / (size_x * size_y));

  vec3 grid_position = vec3(voxel) + corner_sides[face * 4u + corner] - 0.5;
  out_grid_position = grid_position;
  out_world_normal = normalize(mat3(per_instance.normal_matrix) * face_normals[face]);
  out_face = face;
  gl_Position = per_instance.world_view_projection * vec4(grid_position, 1.0);
}
