// One iteration of the edge-aware a-trous blur of the voxel lighting images at full size: the
// centre and four taps spaced by the dispatch's step (1, 2, 4, ... pixels over the iterations, so
// a few cheap iterations cover a wide area), weighted 1/2 and 1/8 and by how close their depth and
// normal are to the centre's, from "inputTex" to "outputTex".
// OUTPUT_FORMAT is the output's storage format (rgba16f for irradiance, rgba8 for shadows).
// Built with REFLECTIONS ("path_tracer_denoise_reflections.comp") the step follows the surface's
// roughness scaled by the dispatch's parameter, so near-mirrors stay sharp, and taps of surfaces
// with a different roughness do not mix.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#ifndef OUTPUT_FORMAT
#define OUTPUT_FORMAT rgba16f
#endif
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 5) uniform sampler2D inputTex;
layout(set = 0, binding = 6, OUTPUT_FORMAT) uniform writeonly image2D outputTex;

// Depth differences count relative to the centre's depth; normals weigh in as cos^8.
const float depth_sigma = 0.02;

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = full_size();
  if (any(greaterThanEqual(pixel, size)))
    return;
  vec4 centre_normal = texelFetch(normalImage, pixel, 0);
  vec4 centre = texelFetch(inputTex, pixel, 0);
  if (centre_normal.w < 0.5)
  {
    imageStore(outputTex, pixel, centre);
    return;
  }
  float centre_depth = texelFetch(depthImage, pixel, 0).r;
#ifdef REFLECTIONS
  float roughness = clamp(centre_normal.w - 1.0, 0.0, 1.0);
  int step_size = 1 + int(roughness / max(gi.frame.z, 1e-3) * 4.0 * dispatch.parameters.y + 0.5);
#else
  int step_size = max(int(dispatch.parameters.x), 1);
#endif
  float depth_scale = 1.0 / max(abs(centre_depth) * depth_sigma, 1e-7);
  vec4 sum = vec4(0.0);
  float weights = 0.0;
  // The centre and its four neighbours along the axes: the diagonal taps add little that the
  // next iterations do not cover, and every tap costs three image reads.
  for (int i = 0; i < 5; ++i)
  {
    ivec2 offset = i == 0 ? ivec2(0) : ivec2(i == 1 ? -1 : (i == 2 ? 1 : 0), i == 3 ? -1 : (i == 4 ? 1 : 0));
    ivec2 tap = clamp(pixel + offset * step_size, ivec2(0), size - 1);
    vec4 tap_normal = texelFetch(normalImage, tap, 0);
    // Geometry and sky never mix; neither do surfaces facing apart or at different depths.
    if (tap_normal.w < 0.5)
      continue;
    float facing = max(dot(tap_normal.xyz, centre_normal.xyz), 0.0);
    facing *= facing;
    facing *= facing;
    float weight = (i == 0 ? 0.5 : 0.125) * facing * facing;
    weight *= max(1.0 - abs(texelFetch(depthImage, tap, 0).r - centre_depth) * depth_scale, 0.0);
#ifdef REFLECTIONS
    weight *= max(1.0 - abs(tap_normal.w - centre_normal.w) * 8.0, 0.0);
#endif
    sum += texelFetch(inputTex, tap, 0) * weight;
    weights += weight;
  }
  imageStore(outputTex, pixel, weights > 1e-6 ? sum / weights : centre);
}
