// What the bloom programs share (renderer/src/render_pass_bloom.cpp fills the bindings; one
// layout serves all four programs): the dispatch's "PerInstance" parameters, the frame's
// "PerFrame" block with the blended post-effect values, the inputs "input0Tex" and "input1Tex"
// (sampled linearly, clamped, one mip level each), the storage image "output0Tex", and the
// luminance buffers "Histogram" and "AvgLum". Every program runs 32 x 2 invocations per group,
// one invocation per texel of what it writes.
#ifndef LUMBRA_POST_BLOOM_GLSL
#define LUMBRA_POST_BLOOM_GLSL

#define PER_FRAME_BINDING 2
#include "include/per_frame.glsl"

layout(set = 0, binding = 0, std140) uniform PerInstance
{
  vec4 values; // x 1 / level count, y 1 when writing "ScenePingPong", z exposure adaptation rate, w 0
  uvec4 levels; // x the level written, y the level count
} instance;

layout(set = 0, binding = 1) uniform sampler2D input0Tex;
layout(set = 0, binding = 3) uniform sampler2D input1Tex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D output0Tex;

// Log2 luminance histogram of the frame: bin 0 counts pixels darker than 2^histogram_min_log
// (black among them), bins 1 to 255 split [histogram_min_log, histogram_max_log) evenly; brighter
// pixels land in bin 255.
const uint histogram_bins = 256;
const float histogram_min_log = -12.0;
const float histogram_max_log = 12.0;

layout(set = 0, binding = 5, std430) buffer Histogram
{
  uint bins[histogram_bins];
} histogram;

layout(set = 0, binding = 6, std430) buffer AvgLum
{
  float average_luminance; // the frame's (geometric) mean luminance, 0 for a black frame
  float exposure;          // what the final pass multiplies "ScenePingPong" by
  float pad[2];            // pad[0] is 1 once a frame has written the block
} avg_lum;

const vec3 luminance_weights = vec3(0.2126, 0.7152, 0.0722);

float luminance(vec3 colour)
{
  return dot(colour, luminance_weights);
}

// The log2 range of bin b (1 to 255) has its centre here.
float bin_centre_log(uint bin)
{
  return histogram_min_log + (float(bin) - 0.5) * (histogram_max_log - histogram_min_log) / float(histogram_bins - 1);
}

uint luminance_bin(float value)
{
  if (!(value >= exp2(histogram_min_log)))
    return 0;
  float t = (log2(value) - histogram_min_log) / (histogram_max_log - histogram_min_log);
  return uint(clamp(t * float(histogram_bins - 1), 0.0, float(histogram_bins - 2))) + 1;
}

// Colours the programs pass on: not-a-number and infinities become black, negatives zero.
vec3 sanitise(vec3 colour)
{
  if (any(isnan(colour)) || any(isinf(colour)))
    return vec3(0.0);
  return max(colour, vec3(0.0));
}

#endif
