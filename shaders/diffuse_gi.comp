// The diffuse lighting atlas ("DiffuseAtlas", 16 x 16, octahedral): for each surface facing, the
// cosine-weighted mean of the specular atlas' light over its hemisphere (irradiance divided by
// pi), from 128 fixed directions. One work group of 16 x 16 invocations covers the atlas.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D outputTex;

const uint sample_count = 128u;

void main()
{
  ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(outputTex);
  if (any(greaterThanEqual(texel, size)))
    return;
  vec3 normal = octahedral_direction((vec2(texel) + 0.5) / vec2(size));
  vec3 sum = vec3(0.0);
  for (uint i = 0u; i < sample_count; ++i)
  {
    // A stratified spiral over the unit disc lifted onto the hemisphere (cosine-weighted).
    float u = (float(i) + 0.5) / float(sample_count);
    float v = fract(float(i) * 0.618034);
    sum += sky_light(cosine_direction(normal, u, v));
  }
  imageStore(outputTex, texel, vec4(sum / float(sample_count), 1.0));
}
