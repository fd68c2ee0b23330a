// Depth of field, step 1: the circle of confusion of every pixel in [0, 1] ("DoFCoC", Full) from
// "GBufferDepth" (reversed Z). 0 within focus distance +- focusRange / 2 of the camera, rising
// linearly to 1 over the next focusRange / 2; the far plane (depth 0, the sky) is fully blurred.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#define PER_FRAME_BINDING 1
#include "include/per_frame.glsl"

layout(set = 0, binding = 0) uniform sampler2D depthImage;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out float out_coc;

void main()
{
  float depth = texelFetch(depthImage, ivec2(gl_FragCoord.xy), 0).r;
  float focus = per_frame.dof.x;
  float half_range = max(per_frame.dof.y * 0.5, 1e-4);
  if (depth <= 0.0)
  {
    out_coc = 1.0;
    return;
  }
  vec4 world = per_frame.inverse_view_projection * vec4(in_uv * 2.0 - 1.0, depth, 1.0);
  float distance_to_camera = length(world.xyz / world.w - per_frame.camera_position.xyz);
  out_coc = clamp((abs(distance_to_camera - focus) - half_range) / half_range, 0.0, 1.0);
}
