// Particles into the G-buffer, vertex side: one cube of 36 vertices per instance, no vertex
// buffer. Instance i reads record (first + i) of the particle instance buffer, 16 words
// (renderer/src/particle_instances.h): position xyz, size, previous position xyz, 1, velocity
// xyz, 0, colour RGB8 (R in the low byte), emissive intensity, 0, unused. The cube is centred on
// the position with an edge of `size`.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */

#define BINDLESS_VERTEX_STAGE
#include "include/bindless.glsl"

layout(set = 0, binding = 0, std140) uniform PerInstanceVertex
{
  mat4 view_projection;
  uvec4 records; // bindless index of the instance buffer, first record of this frame's block, 0, 0
} per_instance;

layout(location = 0) flat out vec3 out_normal;
layout(location = 1) flat out vec3 out_color; // linear
layout(location = 2) flat out float out_emission;

// Face numbers and corners as the voxel programs use them (shaders/gbuffer_voxel.vert), so the
// triangles wind the same way and back faces are culled alike.
const vec3 face_normals[6] = vec3[6](vec3(0.0, 0.0, -1.0), vec3(-1.0, 0.0, 0.0), vec3(1.0, 0.0, 0.0),
                                     vec3(0.0, 1.0, 0.0), vec3(0.0, -1.0, 0.0), vec3(0.0, 0.0, 1.0));
const vec3 corner_sides[24] = vec3[24](
    vec3(0, 0, 0), vec3(1, 0, 0), vec3(1, 1, 0), vec3(0, 1, 0),  // -Z
    vec3(0, 0, 1), vec3(0, 0, 0), vec3(0, 1, 0), vec3(0, 1, 1),  // -X
    vec3(1, 0, 0), vec3(1, 0, 1), vec3(1, 1, 1), vec3(1, 1, 0),  // +X
    vec3(0, 1, 0), vec3(1, 1, 0), vec3(1, 1, 1), vec3(0, 1, 1),  // +Y
    vec3(1, 0, 0), vec3(0, 0, 0), vec3(0, 0, 1), vec3(1, 0, 1),  // -Y
    vec3(1, 0, 1), vec3(0, 0, 1), vec3(0, 1, 1), vec3(1, 1, 1)); // +Z
// The two triangles of a face: (c2, c1, c0), (c3, c2, c0), as the voxel index builder emits them.
const uint triangle_corners[6] = uint[6](2u, 1u, 0u, 3u, 2u, 0u);

// The lighting pass adds albedo x alpha x 6 as emission (shaders/lighting.frag).
const float lighting_emission_scale = 6.0;

vec3 srgb_to_linear(vec3 c)
{
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

void main()
{
  uint vertex = uint(gl_VertexIndex);
  uint face = min(vertex / 6u, 5u);
  uint corner = triangle_corners[vertex % 6u];
  uint buffer_index = per_instance.records.x;
  uint base = (per_instance.records.y + uint(gl_InstanceIndex)) * 16u;

  vec3 position = uintBitsToFloat(uvec3(read_buffer_word(buffer_index, base), read_buffer_word(buffer_index, base + 1u),
                                        read_buffer_word(buffer_index, base + 2u)));
  float size = uintBitsToFloat(read_buffer_word(buffer_index, base + 3u));
  uint color = read_buffer_word(buffer_index, base + 12u);
  float emissive = uintBitsToFloat(read_buffer_word(buffer_index, base + 13u));
  // A broken record draws nothing rather than a cube across the screen.
  if (isnan(size) || isinf(size) || size < 0.0)
    size = 0.0;

  vec3 world = position + (corner_sides[face * 4u + corner] - 0.5) * size;
  gl_Position = per_instance.view_projection * vec4(world, 1.0);
  out_normal = face_normals[face];
  out_color = srgb_to_linear(vec3(color & 0xFFu, (color >> 8) & 0xFFu, (color >> 16) & 0xFFu) / 255.0);
  // Albedo x emission is what the lighting adds, so colour x emissive glows on screen.
  out_emission = isnan(emissive) ? 0.0 : max(emissive, 0.0) / lighting_emission_scale;
}
