// Debug lines and triangles. Mode byte: bit 0 shades a triangle by its face normal so solid
// shapes read as volumes; 0 draws the plain colour. Output is premultiplied alpha.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(location = 0) in vec4 in_color;
layout(location = 1) flat in uint in_mode;
layout(location = 2) in vec3 in_world_position;

layout(location = 0) out vec4 out_color;

void main()
{
  vec3 color = in_color.rgb;
  if ((in_mode & 1u) != 0u)
  {
    // The face normal from screen-space derivatives: no normals travel with debug vertices.
    const vec3 normal = normalize(cross(dFdx(in_world_position), dFdy(in_world_position)));
    const vec3 light = normalize(vec3(0.35, 0.85, 0.4));
    color *= 0.35 + 0.65 * abs(dot(normal, light));
  }
  out_color = vec4(color * in_color.a, in_color.a);
}
