// Mesh components in the G-buffer: places the "Mesh" vertices (position, normal, uv) with the
// instance's world-view-projection and turns their normals into world space.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
// Location 2 (uv) is part of the layout for textured materials; these programs do not read it.

// Written per draw by the mesh component manager (core/components/mesh_manager.h, VertexData).
layout(set = 0, binding = 0, std140) uniform PerInstanceVertex
{
  mat4 world_view_projection;
  mat4 world;
} instance;

layout(location = 0) out vec3 out_normal;

void main()
{
  gl_Position = instance.world_view_projection * vec4(in_position, 1.0);
  // The inverse transpose keeps normals perpendicular to surfaces under non-uniform node sizes.
  out_normal = transpose(inverse(mat3(instance.world))) * in_normal;
}
