// Copies the lit image to the swapchain image, whose sRGB format applies the transfer curve.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(set = 0, binding = 0) uniform sampler2D inputImage;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
  out_color = vec4(texture(inputImage, in_uv).rgb, 1.0);
}
