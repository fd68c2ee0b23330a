// The G-buffer's motion vector of a fragment: its current minus its previous screen position in
// UV units, without the upscaler's jitter, from the camera's motion alone (the fragment's world
// position rebuilt from its depth with this frame's camera, then projected with the previous
// frame's unjittered camera). Needs include/per_frame.glsl.
#ifndef LUMBRA_MOTION_VECTORS_GLSL
#define LUMBRA_MOTION_VECTORS_GLSL

vec2 camera_motion(vec4 frag_coord)
{
  vec2 uv = frag_coord.xy * per_frame.backbuffer_size.zw;
  vec4 world = per_frame.inverse_view_projection * vec4(uv * 2.0 - 1.0, frag_coord.z, 1.0);
  vec4 previous = per_frame.previous_view_projection * vec4(world.xyz / world.w, 1.0);
  if (!(previous.w > 0.0) || !(abs(world.w) > 0.0))
    return vec2(0.0);
  vec2 previous_uv = previous.xy / previous.w * 0.5 + 0.5;
  vec2 current_uv = uv - per_frame.jitter.xy * per_frame.backbuffer_size.zw;
  return current_uv - previous_uv;
}

#endif
