// A scene for the bloom pass: with SPOT a black frame holding a 4 x 4 block of 50 at pixels
// [78, 82) x [43, 47); otherwise every pixel GREY.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
#ifdef SPOT
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  bool inside = all(greaterThanEqual(pixel, ivec2(78, 43))) && all(lessThan(pixel, ivec2(82, 47)));
  out_color = vec4(inside ? vec3(50.0) : vec3(0.0), 1.0);
#else
  out_color = vec4(vec3(GREY), 1.0);
#endif
}
