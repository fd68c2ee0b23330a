// Sun visibility at half size, to "Shadows" (shader output "outputShadowsTex"): one ray per pixel
// from the surface towards a point of the sun's disc (a different one every frame, so the
// temporal pass softens the edges) through the hierarchy, 1 where it escapes and 0 where a voxel
// blocks it. Pixels without geometry or facing away from the sun are lit.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 13, rgba8) uniform writeonly image2D outputShadowsTex;

// The sun's apparent radius in radians, a little wider than the real one for softer edges.
const float sun_radius = 0.02;

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(pixel, half_size())))
    return;
  ivec2 source = min(pixel * 2, full_size() - 1);
  vec3 position, normal;
  float lit = 1.0;
  vec3 sun = normalize(gi.sun_direction.xyz);
  if (gbuffer_surface(source, position, normal) && dot(normal, sun) > 0.0)
  {
    uint seed = pixel_seed(pixel, 2u);
    vec3 tangent = normalize(abs(sun.y) < 0.99 ? cross(sun, vec3(0.0, 1.0, 0.0)) : cross(sun, vec3(1.0, 0.0, 0.0)));
    vec3 bitangent = cross(sun, tangent);
    float r = sun_radius * sqrt(random_float(seed));
    float phi = 6.2831853 * random_float(seed);
    vec3 direction = normalize(sun + tangent * (r * cos(phi)) + bitangent * (r * sin(phi)));
    // Off the surface along its normal, so the ray does not start inside its own voxel.
    vec3 origin = position + normal * 0.02;
    lit = trace_occlusion(origin, direction, gi.distances.y) ? 0.0 : 1.0;
  }
  imageStore(outputShadowsTex, pixel, vec4(lit, lit, lit, 1.0));
}
