// The pattern the renderer tests read back: a known function of the pixel centre.
#ifndef LUMBRA_TEST_PATTERN_GLSL
#define LUMBRA_TEST_PATTERN_GLSL

vec4 pixel_test_pattern(vec2 pixel_centre)
{
  return vec4(fract(pixel_centre.x / 64.0), fract(pixel_centre.y / 64.0), 0.25, 1.0);
}

#endif
