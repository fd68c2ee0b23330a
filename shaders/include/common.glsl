// Helpers every Lumbra sample program shares.
#ifndef LUMBRA_COMMON_GLSL
#define LUMBRA_COMMON_GLSL

// One triangle whose inside covers the whole viewport: vertices 0, 1, 2 land at (-1,-1),
// (3,-1) and (-1,3) in clip space, so no vertex buffer is needed.
vec2 fullscreen_triangle_position(int vertex_index)
{
  return vec2(float((vertex_index << 1) & 2), float(vertex_index & 2)) * 2.0 - 1.0;
}

#endif
