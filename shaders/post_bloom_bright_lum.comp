// The bloom's bright pass and the frame's luminance histogram: each invocation writes one texel of
// "BloomBright" level 0 ("output0Tex", half the width of "SceneColor" = "input0Tex", the same
// height) from the scene pixels it covers (two columns, three at the right edge of an odd width),
// and counts each of those pixels in its log2 luminance bin. The bright colour is the covered
// pixels' mean, weighted by a smooth ramp from 0 at bloomThreshold to 1 at bloomThreshold +
// bloomRamp of its luminance (a ramp of 0 is a hard threshold), and scaled down to a luminance of
// bloomLuminanceClamp when above it (0: no clamp), so a single blazing pixel cannot flood the chain.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/post_bloom.glsl"

layout(local_size_x = 32, local_size_y = 2, local_size_z = 1) in;

shared uint local_bins[histogram_bins];

void main()
{
  uint local_index = gl_LocalInvocationIndex;
  for (uint bin = local_index; bin < histogram_bins; bin += 64)
    local_bins[bin] = 0;
  barrier();

  ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 target_size = imageSize(output0Tex);
  ivec2 source_size = textureSize(input0Tex, 0);
  if (all(lessThan(texel, target_size)))
  {
    // The scene pixels [first, last) this texel covers; every pixel belongs to exactly one texel.
    ivec2 first = texel * source_size / target_size;
    ivec2 last = max((texel + 1) * source_size / target_size, first + 1);
    vec3 sum = vec3(0.0);
    int count = 0;
    for (int y = first.y; y < last.y && y < first.y + 4; ++y)
    {
      for (int x = first.x; x < last.x && x < first.x + 4; ++x)
      {
        vec3 colour = sanitise(texelFetch(input0Tex, ivec2(x, y), 0).rgb);
        atomicAdd(local_bins[luminance_bin(luminance(colour))], 1u);
        sum += colour;
        ++count;
      }
    }
    vec3 colour = sum / float(max(count, 1));
    float value = luminance(colour);
    float threshold = per_frame.bloom.y;
    float ramp = per_frame.bloom.z;
    float weight = ramp > 0.0 ? smoothstep(threshold, threshold + ramp, value) : (value > threshold ? 1.0 : 0.0);
    vec3 bright = colour * weight;
    float bright_value = value * weight;
    float luminance_clamp = per_frame.bloom.w;
    if (luminance_clamp > 0.0 && bright_value > luminance_clamp)
      bright *= luminance_clamp / bright_value;
    imageStore(output0Tex, texel, vec4(bright, 1.0));
  }

  barrier();
  for (uint bin = local_index; bin < histogram_bins; bin += 64)
  {
    uint count = local_bins[bin];
    if (count > 0)
      atomicAdd(histogram.bins[bin], count);
  }
}
