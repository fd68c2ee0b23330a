// The reference path tracer at quarter size: one path per pixel and frame from the camera through
// the pixel (jittered by the frame's sample offset) into the hierarchy, lit at its first hit like
// a bounce (sun with a shadow ray, ambient and listed lights), the sky's light where it escapes.
// "PathTracerAccum" sums the paths since the camera last moved (the CPU restarts the sample
// count then) and "PathTracerOutput" holds their mean times the exposure, for the debug previews.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 6, rgba32f) uniform image2D outputTex;
layout(set = 0, binding = 14, rgba32f) uniform writeonly image2D secondOutputTex;

// How far a camera ray looks for shapes.
const float primary_distance = 1000.0;

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = quarter_size();
  if (any(greaterThanEqual(pixel, size)))
    return;
  vec2 uv = (vec2(pixel) + 0.5 + gi.sampling.xy) / vec2(size);
  // Two points under the pixel (reversed depth: 1 near, smaller farther) give the ray.
  vec4 near = gi.inverse_view_projection * vec4(uv * 2.0 - 1.0, 1.0, 1.0);
  vec4 far = gi.inverse_view_projection * vec4(uv * 2.0 - 1.0, 0.5, 1.0);
  vec3 origin = gi.camera_position.xyz;
  vec3 direction = normalize(far.xyz / far.w - near.xyz / near.w);
  GiHit hit;
  vec3 radiance = trace_ray(origin, direction, primary_distance, false, hit)
                      ? hit_radiance(hit, origin + direction * hit.t + hit.normal * 0.01, true)
                      : sky_light(direction);
  vec4 sum = vec4(radiance, 1.0);
  if (gi.sampling.z > 0.0)
    sum += imageLoad(outputTex, pixel);
  imageStore(outputTex, pixel, sum);
  imageStore(secondOutputTex, pixel, vec4(sum.rgb * gi.sampling.w * gi.sun_color.w, 1.0));
}
