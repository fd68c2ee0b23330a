// The frame's average luminance and exposure, one group: the geometric mean of the histogram's
// pixels (bin 0, the near-black ones, left out; 0 when only those exist) goes to
// "AvgLum".average_luminance. It is measured on "SceneColor" as it stands, pre-exposure
// included, so the exposure below applies to the same values the final pass reads. The exposure's target is 2^exposureCompensation, times
// 0.18 / clamp(average, minBrightness, maxBrightness) when maxBrightness is above 0; the exposure
// moves towards it by 1 - exp(-frame time x rate) of the distance each frame, and takes it at
// once when "AvgLum" has no history (pad[0] not 1, as after every configuration load).
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/post_bloom.glsl"

layout(local_size_x = 32, local_size_y = 2, local_size_z = 1) in;

shared float weighted_logs[64];
shared float counts[64];

void main()
{
  uint index = gl_LocalInvocationIndex;
  float weighted = 0.0;
  float count = 0.0;
  for (uint bin = index; bin < histogram_bins; bin += 64)
  {
    if (bin == 0)
      continue;
    float pixels = float(histogram.bins[bin]);
    weighted += pixels * bin_centre_log(bin);
    count += pixels;
  }
  weighted_logs[index] = weighted;
  counts[index] = count;
  barrier();
  for (uint stride = 32; stride > 0; stride >>= 1)
  {
    if (index < stride)
    {
      weighted_logs[index] += weighted_logs[index + stride];
      counts[index] += counts[index + stride];
    }
    barrier();
  }
  if (index != 0)
    return;

  float average = counts[0] > 0.0 ? exp2(weighted_logs[0] / counts[0]) : 0.0;
  float compensation = per_frame.exposure.y;
  float min_brightness = per_frame.exposure.z;
  float max_brightness = per_frame.exposure.w;
  // Exactly 1 with no compensation and no metering, whatever exp2 rounds to.
  float target = compensation == 0.0 ? 1.0 : exp2(compensation);
  if (max_brightness > 0.0)
    target *= 0.18 / max(clamp(average, min_brightness, max_brightness), 1e-6);

  float previous = avg_lum.exposure;
  bool history = avg_lum.pad[0] == 1.0 && !isnan(previous) && !isinf(previous) && previous > 0.0;
  float keep = exp(-max(per_frame.time.y, 0.0) * instance.values.z);
  avg_lum.average_luminance = average;
  avg_lum.exposure = history ? target + (previous - target) * keep : target;
  avg_lum.pad[0] = 1.0;
  avg_lum.pad[1] = 0.0;
}
