// Sun visibility per pixel of the full-size G-buffer: one ray from the surface towards the sun
// through the voxel lighting hierarchy, 1 where it escapes and 0 where a voxel blocks it, written
// to "Shadows". Pixels without geometry are lit.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 6, rgba8) uniform writeonly image2D outputImage;

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(pixel, ivec2(gi.sizes.xy))))
    return;
  vec3 position, normal;
  float lit = 1.0;
  vec3 sun = normalize(gi.sun_direction.xyz);
  if (gbuffer_surface(pixel, position, normal) && dot(normal, sun) > 0.0)
  {
    // Off the surface along its normal, so the ray does not start inside its own voxel.
    vec3 origin = position + normal * 0.02;
    lit = trace_occlusion(origin, sun, gi.distances.y) ? 0.0 : 1.0;
  }
  imageStore(outputImage, pixel, vec4(lit, lit, lit, 1.0));
}
