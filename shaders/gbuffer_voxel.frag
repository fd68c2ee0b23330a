// Voxel shapes into the G-buffer, fragment side: finds the voxel under the fragment, reads its
// palette value from the shape's grid buffer and its colour and emission from the palette buffer
// (768 words: 256 colours 0xAARRGGBB, 256 material words, 256 emission floats; voxel value v uses
// entry v - 1), and writes albedo, normal and the pickable owner id. The normal's w holds 1 + the
// material's roughness (the lighting passes read it; 0 marks pixels without geometry). The motion
// vector is the camera's motion (include/motion_vectors.glsl).
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */

#include "include/bindless.glsl"
#include "include/per_frame.glsl"
#include "include/motion_vectors.glsl"

layout(set = 0, binding = 1, std140) uniform PerInstanceFragment
{
  uvec4 buffers;    // grid buffer index, palette buffer index, owner id, 0
  uvec4 dimensions; // X, Y, Z, 0
} per_instance;

layout(location = 0) in vec3 in_grid_position;
layout(location = 1) in vec3 in_world_normal;
layout(location = 2) flat in uint in_face;

layout(location = 0) out vec4 out_albedo;
layout(location = 1) out vec4 out_normal;
layout(location = 2) out uint out_id;
layout(location = 3) out vec2 out_motion;

const vec3 face_normals[6] = vec3[6](vec3(0.0, 0.0, -1.0), vec3(-1.0, 0.0, 0.0), vec3(1.0, 0.0, 0.0),
                                     vec3(0.0, 1.0, 0.0), vec3(0.0, -1.0, 0.0), vec3(0.0, 0.0, 1.0));

// The exact sRGB transfer curve, decoded.
vec3 srgb_to_linear(vec3 c)
{
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

void main()
{
  // The fragment lies on a face of its voxel: half a voxel inwards is the voxel's centre plane,
  // and rounding picks the voxel (cubes are centred on integer coordinates).
  ivec3 size = ivec3(max(per_instance.dimensions.xyz, uvec3(1u)));
  vec3 inside = in_grid_position - 0.5 * face_normals[min(in_face, 5u)];
  ivec3 voxel = clamp(ivec3(floor(inside + 0.5)), ivec3(0), size - 1);
  uint linear = uint(voxel.x + size.x * (voxel.y + size.y * voxel.z));

  uint value = read_buffer_byte(per_instance.buffers.x, linear);
  if (value == 0u)
    discard;
  uint entry = value - 1u;
  uint color = read_buffer_word(per_instance.buffers.y, entry);
  float emission = uintBitsToFloat(read_buffer_word(per_instance.buffers.y, 512u + entry));
  // The material word's low byte is the roughness (255 fully rough).
  float roughness = float(read_buffer_word(per_instance.buffers.y, 256u + entry) & 0xFFu) / 255.0;

  vec3 srgb = vec3((color >> 16) & 0xFFu, (color >> 8) & 0xFFu, color & 0xFFu) / 255.0;
  out_albedo = vec4(srgb_to_linear(srgb), isnan(emission) ? 0.0 : clamp(emission, 0.0, 1.0));
  out_normal = vec4(normalize(in_world_normal), 1.0 + roughness);
  out_id = per_instance.buffers.z;
  out_motion = camera_motion(gl_FragCoord);
}
