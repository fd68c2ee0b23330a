// Front-to-back integration of the froxel grid ("VolumetricLightingBuffer", rgb scattered radiance
// per unit length, a extinction) along each column into "VolumetricLightingScatteringBuffer": per
// slice the light scattered towards the camera (rgb) and the transmittance (a) from the camera to
// the slice's far edge (include/volumetrics.glsl). Each slice's medium is taken as uniform, so its
// own contribution is S (1 - exp(-sigma l)) / sigma, which stays right for thick slices.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#ifndef pixels_per_cell
#define pixels_per_cell 16
#endif
#define VOLUMETRICS_CONSTANTS_BINDING 0
#include "include/volumetrics.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 5) uniform sampler3D volLightBufferTex;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image3D volLightScatterBufferOutput;

void main()
{
  ivec3 size = ivec3(vol.grid.xyz);
  ivec2 column = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(column, size.xy)))
    return;
  vec3 scattered = vec3(0.0);
  float transmittance = 1.0;
  for (int k = 0; k < size.z; ++k)
  {
    vec4 cell = texelFetch(volLightBufferTex, ivec3(column, k), 0);
    float thickness = volumetrics_depth_of(float(k + 1) / float(VOLUMETRICS_SLICE_COUNT)) -
                      volumetrics_depth_of(float(k) / float(VOLUMETRICS_SLICE_COUNT));
    float sigma = max(cell.a, 0.0);
    float slice_transmittance = exp(-sigma * thickness);
    vec3 slice_light = sigma > 1e-6 ? cell.rgb * ((1.0 - slice_transmittance) / sigma) : cell.rgb * thickness;
    scattered += transmittance * slice_light;
    transmittance *= slice_transmittance;
    imageStore(volLightScatterBufferOutput, ivec3(column, k), vec4(scattered, transmittance));
  }
}
