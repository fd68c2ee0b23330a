// Blends one grading LUT into "TargetColorGradingLut": target = mix(target, source, weight) per
// texel of the 33^3 volume. Weight 1 copies the source (the frame's first blend, "_default").
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(set = 0, binding = 0, std140) uniform BlendParameters
{
  vec4 weight; // x: the source's weight in [0, 1]
} blend;
layout(set = 0, binding = 1) uniform sampler3D sourceLut;
layout(set = 0, binding = 2, rgba16) uniform image3D targetLut;

void main()
{
  ivec3 texel = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(texel, imageSize(targetLut))))
    return;
  vec4 source = texelFetch(sourceLut, texel, 0);
  float weight = clamp(blend.weight.x, 0.0, 1.0);
  // A full weight never reads the target: its old contents may be undefined.
  vec4 result = weight >= 1.0 ? source : mix(imageLoad(targetLut, texel), source, weight);
  imageStore(targetLut, texel, result);
}
