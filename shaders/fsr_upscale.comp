// The upscaler's accumulation at the display size. Each display pixel takes the previous frame's
// result from where its content was (the motion vector of the closest sample in the 3 x 3 around
// it), drops it when it falls outside the frame or behind what the previous frame's depth shows
// there (a disocclusion), clamps it into the current 3 x 3 neighbourhood's YCoCg box and adds the
// nearest jittered sample weighted by how close it lies to the pixel's centre. Alpha keeps the
// accumulated weight (capped, so the steady blend of a centred sample is about 0.1). Without a
// history the pixel starts from the Lanczos-2 resampling of the current frame. The same dispatch
// keeps this frame's depth for the next one.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/fsr_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 1) uniform sampler2D color_image;
layout(set = 0, binding = 2) uniform sampler2D depth_image;  // reversed Z: 1 near, 0 far
layout(set = 0, binding = 3) uniform sampler2D motion_image; // current minus previous, UV units
layout(set = 0, binding = 4) uniform sampler2D history_image;
layout(set = 0, binding = 5, rgba16f) uniform writeonly image2D history_output;
layout(set = 0, binding = 6) uniform sampler2D previous_depth_image;
layout(set = 0, binding = 7, r32f) uniform writeonly image2D depth_output;

const float max_weight = 10.0;
const float pi = 3.14159265;

float lanczos2(float x)
{
  x = abs(x);
  if (x >= 2.0)
    return 0.0;
  if (x < 1e-4)
    return 1.0;
  float px = pi * x;
  return 2.0 * sin(px) * sin(px * 0.5) / (px * px);
}

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 render = ivec2(constants.render_size.xy);
  ivec2 display = ivec2(constants.display_size.xy);
  if (all(lessThan(pixel, render)))
    imageStore(depth_output, pixel, vec4(texelFetch(depth_image, pixel, 0).r));
  if (any(greaterThanEqual(pixel, display)))
    return;

  vec2 uv = (vec2(pixel) + 0.5) * constants.display_size.zw;
  // Render sample i shows the unjittered position (i + 0.5 - jitter) / render size.
  vec2 sample_position = uv * constants.render_size.xy + constants.jitter.xy - 0.5;
  ivec2 nearest = clamp(ivec2(floor(sample_position + 0.5)), ivec2(0), render - 1);

  vec3 box_min = vec3(1e30);
  vec3 box_max = vec3(-1e30);
  float closest_depth = -1.0;
  ivec2 closest = nearest;
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x)
    {
      ivec2 s = clamp(nearest + ivec2(x, y), ivec2(0), render - 1);
      vec3 c = rgb_to_ycocg(texelFetch(color_image, s, 0).rgb);
      box_min = min(box_min, c);
      box_max = max(box_max, c);
      float d = texelFetch(depth_image, s, 0).r;
      if (d > closest_depth)
      {
        closest_depth = d;
        closest = s;
      }
    }

  ivec2 base = ivec2(floor(sample_position)) - 1;
  vec3 sum = vec3(0.0);
  float weight_sum = 0.0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
    {
      ivec2 s = base + ivec2(x, y);
      vec2 d = vec2(s) - sample_position;
      float w = lanczos2(d.x) * lanczos2(d.y);
      sum += w * texelFetch(color_image, clamp(s, ivec2(0), render - 1), 0).rgb;
      weight_sum += w;
    }
  vec3 upsampled = sum / max(weight_sum, 1e-3);
  // Lanczos rings past the neighbourhood at hard edges: keep it inside.
  upsampled = ycocg_to_rgb(clamp(rgb_to_ycocg(upsampled), box_min, box_max));

  vec2 motion = texelFetch(motion_image, closest, 0).xy;
  vec2 previous_uv = uv - motion;
  bool valid = constants.jitter.z < 0.5 && all(greaterThanEqual(previous_uv, vec2(0.0))) &&
               all(lessThanEqual(previous_uv, vec2(1.0)));
  if (valid)
  {
    // Where the closest sample was in the previous frame, and how deep: something nearer in the
    // previous depth there covered it.
    vec2 sample_uv = (vec2(closest) + 0.5) * constants.render_size.zw;
    vec4 world = constants.inverse_view_projection * vec4(sample_uv * 2.0 - 1.0, closest_depth, 1.0);
    world /= world.w;
    vec4 previous_clip = constants.previous_view_projection * world;
    float expected = previous_clip.w > 0.0 ? previous_clip.z / previous_clip.w : closest_depth;
    ivec2 previous_sample = clamp(ivec2(previous_uv * constants.render_size.xy), ivec2(0), render - 1);
    float stored = texelFetch(previous_depth_image, previous_sample, 0).r;
    if (stored > expected * 1.05 + 1e-5)
      valid = false;
  }

  vec3 color;
  float total;
  if (valid)
  {
    vec4 history = textureLod(history_image, previous_uv, 0.0);
    vec3 clamped = ycocg_to_rgb(clamp(rgb_to_ycocg(history.rgb), box_min, box_max));
    vec2 offset = (vec2(nearest) - sample_position) * constants.display_size.xy * constants.render_size.zw;
    float weight = exp(-2.0 * dot(offset, offset));
    total = min(max(history.a, 1.0) + weight, max_weight);
    color = mix(clamped, texelFetch(color_image, nearest, 0).rgb, weight / total);
  }
  else
  {
    color = upsampled;
    total = 1.0;
  }
  imageStore(history_output, pixel, vec4(color, total));
}
