// The last step of the voxel lighting, at full size, in place on the three results the lighting
// program reads: the irradiance ("outputDiffuseTex", "PathTracerIrradBlurred2"), the reflections
// ("outputSpecularTex", "PathTracerReflections3") and the sun visibility ("outputShadowsTex",
// "ShadowsBlurred2"). Values that are not finite (a bad sample would otherwise live on in the
// history) become their neutral value, the irradiance keeps at least the base ambient factor of the
// atlas light, and pixels without geometry get the sky's. Applying it twice changes nothing, so
// the results stay the next frame's history.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 11, rgba16f) uniform image2D outputDiffuseTex;
layout(set = 0, binding = 12, rgba16f) uniform image2D outputSpecularTex;
layout(set = 0, binding = 13, rgba8) uniform image2D outputShadowsTex;

vec4 finite_or(vec4 value, vec4 fallback)
{
  return any(isnan(value)) || any(isinf(value)) ? fallback : value;
}

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(pixel, full_size())))
    return;
  vec3 position, normal;
  bool geometry = gbuffer_surface(pixel, position, normal);
  vec3 ambient = ambient_light(normal);
  vec4 diffuse = finite_or(imageLoad(outputDiffuseTex, pixel), vec4(ambient, 1.0));
  diffuse.rgb = geometry ? max(diffuse.rgb, ambient * gi.distances.w) : ambient;
  imageStore(outputDiffuseTex, pixel, diffuse);
  imageStore(outputSpecularTex, pixel, finite_or(imageLoad(outputSpecularTex, pixel), vec4(0.0)));
  imageStore(outputShadowsTex, pixel, finite_or(imageLoad(outputShadowsTex, pixel), vec4(1.0)));
}
