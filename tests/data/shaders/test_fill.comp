// Writes the same known function of the pixel position as test_gradient.frag, from a compute pass.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/test_pattern.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0, rgba8) uniform writeonly image2D outputImage;

void main()
{
  const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(pixel, imageSize(outputImage))))
    return;
  imageStore(outputImage, pixel, pixel_test_pattern(vec2(pixel) + 0.5));
}
