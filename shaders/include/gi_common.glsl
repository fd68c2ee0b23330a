// What the voxel lighting programs share: the "GIConstants" block (the CPU side writes the same
// layout, renderer/src/render_pass_gi.cpp), the per-dispatch parameters, the hierarchy, chunk
// record and light buffers decoded word by word, the G-buffer reads, the two lighting atlases, and
// one ray walk through the hierarchy and the shapes' grid images.
// Set-0 bindings and their names are the same in every GI program (one layout serves them all):
//   0 constants, 1 nodes, 2 chunk records, 3 depth, 4 normals, 5 "inputTex", 6 "outputTex",
//   7 "historyTex", 8 "accumulationTex" (sample counts), 9 "diffuseAtlasTex", 10 "specularAtlasTex",
//   11 "outputDiffuseTex", 12 "outputSpecularTex", 13 "outputShadowsTex", 14 "secondOutputTex",
//   15 "secondInputTex", 16 the dispatch parameters, 17 light records, 18 the listed lights.
// Storage images are declared by the programs that write them, with their formats.
#ifndef LUMBRA_GI_COMMON_GLSL
#define LUMBRA_GI_COMMON_GLSL

#extension GL_EXT_nonuniform_qualifier : require

layout(set = 0, binding = 0, std140) uniform GIConstants
{
  mat4 inverse_view_projection;  // 0
  mat4 previous_view_projection; // 64: the previous frame's camera
  vec4 camera_position;          // 128: xyz, w tan of half the vertical field of view
  vec4 sun_direction;            // 144: xyz unit direction towards the sun, w intensity
  vec4 sun_color;                // 160: rgb linear, w exposure
  vec4 sky_color;                // 176: rgb linear, w ambient intensity
  vec4 distances;                // 192: diffuse, shadow, specular tracing distance, base ambient factor
  uvec4 counts;                  // 208: nodes, chunk records, listed lights, frame counter
  vec4 frame;                    // 224: full width, height, max specular roughness, 0
  vec4 sampling;                 // 240: this frame's sample offset (x, y in [-0.5, 0.5]), the path
                                 //      tracer's sample count, 1 / (1 + that count)
} gi;

layout(set = 0, binding = 1, std430) readonly buffer BVHNodes
{
  uint words[]; // 9 words per node
} bvh_nodes;

layout(set = 0, binding = 2, std430) readonly buffer BVHPayloads
{
  uint words[]; // 29 words per chunk record
} bvh_payloads;

layout(set = 0, binding = 3) uniform sampler2D depthImage;
layout(set = 0, binding = 4) uniform sampler2D normalImage;
layout(set = 0, binding = 9) uniform sampler2D diffuseAtlasTex;
layout(set = 0, binding = 10) uniform sampler2D specularAtlasTex;

// What differs between dispatches of one program: x the filter step in pixels, y the program's
// parameter (the reflection filter's roughness scale), z the iteration, w 0.
layout(set = 0, binding = 16, std140) uniform GIDispatch
{
  vec4 parameters;
} dispatch;

// The frame's light records (renderer/src/light_buffer.h, 24 words each) and the listed ones:
// a count, then 16-bit indices two to a word.
layout(set = 0, binding = 17, std430) readonly buffer GILights
{
  uint words[];
} gi_lights;

layout(set = 0, binding = 18, std430) readonly buffer GILightIndices
{
  uint words[];
} gi_light_indices;

// "Global Images" seen as the 3D one-byte grid images of the voxel shapes (same set and binding
// as include/bindless.glsl's 2D view of the array), "Global Storage Buffers" as words (the shapes'
// palette buffers) and "Global Samplers".
layout(set = 1, binding = 0) uniform utexture3D global_volume_images[];
layout(set = 3, binding = 0, std430) readonly buffer GlobalBufferWords
{
  uint words[];
} global_buffers[];
layout(set = 4, binding = 0) uniform sampler global_samplers[];

ivec2 full_size()
{
  return ivec2(gi.frame.xy);
}

ivec2 half_size()
{
  return max(ivec2(gi.frame.xy) >> 1, ivec2(1));
}

ivec2 quarter_size()
{
  return max(ivec2(gi.frame.xy) >> 2, ivec2(1));
}

const uint no_link = 0xFFFFu;
const uint node_words = 9u;
const uint record_words = 29u;
const uint stack_size = 32u;
// The walk's stacks live in workgroup memory, one per invocation of an 8 x 8 group: arrays in
// function memory become per-dispatch scratch allocations on CPU drivers.
shared uint gi_stacks[64u * stack_size];
const uint max_dda_steps = 768u;

// The world position under a pixel of the full-size G-buffer (reversed depth) and whether there
// is geometry there.
bool gbuffer_surface(ivec2 pixel, out vec3 position, out vec3 normal)
{
  vec4 n = texelFetch(normalImage, pixel, 0);
  float depth = texelFetch(depthImage, pixel, 0).r;
  vec2 uv = (vec2(pixel) + 0.5) / vec2(full_size());
  vec4 world = gi.inverse_view_projection * vec4(uv * 2.0 - 1.0, depth, 1.0);
  position = world.xyz / world.w;
  normal = n.w > 0.5 ? normalize(n.xyz) : vec3(0.0, 1.0, 0.0);
  return n.w > 0.5;
}

// The surface's roughness: the G-buffer keeps 1 + roughness in the normal's w (0 for no geometry).
float gbuffer_roughness(ivec2 pixel)
{
  return clamp(texelFetch(normalImage, pixel, 0).w - 1.0, 0.0, 1.0);
}

vec3 read_vec3(uint word)
{
  return vec3(uintBitsToFloat(bvh_payloads.words[word]), uintBitsToFloat(bvh_payloads.words[word + 1u]),
              uintBitsToFloat(bvh_payloads.words[word + 2u]));
}

vec3 node_vec3(uint word)
{
  return vec3(uintBitsToFloat(bvh_nodes.words[word]), uintBitsToFloat(bvh_nodes.words[word + 1u]),
              uintBitsToFloat(bvh_nodes.words[word + 2u]));
}

// The slab test: the entry and exit distances of the ray within [0, t_max]; entry > exit misses.
vec2 ray_box(vec3 origin, vec3 inverse_direction, vec3 box_min, vec3 box_max, float t_max)
{
  vec3 t0 = (box_min - origin) * inverse_direction;
  vec3 t1 = (box_max - origin) * inverse_direction;
  vec3 near = min(t0, t1);
  vec3 far = max(t0, t1);
  return vec2(max(max(near.x, near.y), max(near.z, 0.0)), min(min(far.x, far.y), min(far.z, t_max)));
}

vec3 rotate_inverse(vec4 q, vec3 v)
{
  // q^-1 v q for a unit quaternion: rotate by the conjugate.
  vec3 u = -q.xyz;
  return v + 2.0 * cross(u, cross(u, v) + q.w * v);
}

vec3 safe_inverse(vec3 d)
{
  return 1.0 / mix(d, vec3(1e-20) * sign(d + 1e-30), lessThan(abs(d), vec3(1e-20)));
}

// What a ray hit: the distance along it, the world normal of the voxel face it entered, the
// voxel's palette value (0 for a record without a grid image) and the chunk record.
struct GiHit
{
  float t;
  vec3 normal;
  uint value;
  uint record;
};

// Whether the ray hits a solid voxel of a chunk record before t_max: the ray enters the record's
// rotated box in its local frame, then steps voxel by voxel through the shape's grid image (voxel
// c is the unit cube centred on c, so grid cell floor(g) is voxel g in cell coordinates).
bool hit_record(uint record, vec3 origin, vec3 direction, float t_max, out GiHit hit)
{
  uint base = record * record_words;
  vec3 center = read_vec3(base);
  vec3 half_extents = max(read_vec3(base + 3u), vec3(1e-6));
  vec4 rotation = vec4(read_vec3(base + 6u), uintBitsToFloat(bvh_payloads.words[base + 9u]));
  int grid_image = int(bvh_payloads.words[base + 22u]);
  uint size_word = bvh_payloads.words[base + 24u];
  uint min_word = bvh_payloads.words[base + 25u];
  ivec3 box_size = max(ivec3(size_word & 0xFFu, (size_word >> 8) & 0xFFu, (size_word >> 16) & 0xFFu), ivec3(1));
  ivec3 box_min = ivec3(min_word & 0xFFu, (min_word >> 8) & 0xFFu, (min_word >> 16) & 0xFFu);

  vec3 local_origin = rotate_inverse(rotation, origin - center);
  vec3 local_direction = rotate_inverse(rotation, direction);
  vec3 local_inverse = safe_inverse(local_direction);
  vec2 span = ray_box(local_origin, local_inverse, -half_extents, half_extents, t_max);
  if (span.x > span.y)
    return false;
  // The box face the ray enters through: the axis whose slab it enters last.
  vec3 entry = min((-half_extents - local_origin) * local_inverse, (half_extents - local_origin) * local_inverse);
  int axis_index = entry.x >= entry.y && entry.x >= entry.z ? 0 : (entry.y >= entry.z ? 1 : 2);
  vec4 forward = vec4(-rotation.xyz, rotation.w);
  hit.t = span.x;
  hit.value = 0u;
  hit.record = record;
  vec3 local_normal = vec3(0.0);
  local_normal[axis_index] = -sign(local_direction[axis_index]);
  hit.normal = rotate_inverse(forward, local_normal);
  if (grid_image < 0)
    return true;

  // Cell coordinates: world units per voxel along each local axis, the box's first voxel at box_min.
  vec3 voxel_size = 2.0 * half_extents / vec3(box_size);
  vec3 g_origin = vec3(box_min) + (local_origin + half_extents) / voxel_size;
  vec3 g_direction = local_direction / voxel_size;
  float t = span.x + 1e-4;
  vec3 g = g_origin + g_direction * t;
  ivec3 cell = clamp(ivec3(floor(g)), box_min, box_min + box_size - 1);
  ivec3 step_sign = ivec3(sign(g_direction));
  // Distance along the ray per cell on each axis, and to the next cell boundary of each axis.
  vec3 inverse = abs(safe_inverse(g_direction));
  vec3 boundary = vec3(cell) + max(vec3(step_sign), vec3(0.0));
  vec3 t_next = mix(t + (boundary - g) * safe_inverse(g_direction), vec3(1e30), equal(step_sign, ivec3(0)));
  for (uint i = 0u; i < max_dda_steps; ++i)
  {
    uint value = texelFetch(usampler3D(global_volume_images[nonuniformEXT(uint(grid_image))], global_samplers[2]), cell, 0).r;
    if (value != 0u)
    {
      // The face of the cell the ray stepped in through (the box face for the first cell).
      hit.value = value;
      local_normal = vec3(0.0);
      local_normal[axis_index] = -sign(local_direction[axis_index]);
      hit.normal = rotate_inverse(forward, local_normal);
      return true;
    }
    float advance = min(t_next.x, min(t_next.y, t_next.z));
    if (advance > span.y)
      return false;
    hit.t = advance;
    bvec3 axis = lessThanEqual(t_next, vec3(advance));
    if (axis.x)
    {
      cell.x += step_sign.x;
      t_next.x += inverse.x;
      axis_index = 0;
    }
    else if (axis.y)
    {
      cell.y += step_sign.y;
      t_next.y += inverse.y;
      axis_index = 1;
    }
    else
    {
      cell.z += step_sign.z;
      t_next.z += inverse.z;
      axis_index = 2;
    }
    if (any(lessThan(cell, box_min)) || any(greaterThanEqual(cell, box_min + box_size)))
      return false;
  }
  return false;
}

// The ray walked through the hierarchy with a stack from the root, children entered only through
// boxes the ray touches, leaves testing their records. With any_hit the first hit ends the walk
// (occlusion); otherwise each hit shortens the ray so the nearest one is kept.
bool trace_ray(vec3 origin, vec3 direction, float t_max, bool any_hit, out GiHit nearest)
{
  nearest.t = t_max;
  nearest.normal = vec3(0.0, 1.0, 0.0);
  nearest.value = 0u;
  nearest.record = 0u;
  bool found = false;
  uint node_count = gi.counts.x;
  uint record_count = gi.counts.y;
  if (node_count == 0u || record_count == 0u)
    return false;
  vec3 inverse_direction = safe_inverse(direction);
  uint stack = gl_LocalInvocationIndex * stack_size;
  uint top = 0u;
  gi_stacks[stack + top++] = 0u;
  uint visits = 0u;
  while (top > 0u && visits++ < node_count)
  {
    uint base = gi_stacks[stack + --top] * node_words;
    vec2 span = ray_box(origin, inverse_direction, node_vec3(base), node_vec3(base + 3u), t_max);
    if (span.x > span.y)
      continue;
    uint links = bvh_nodes.words[base + 6u];
    uint left = links & 0xFFFFu;
    uint right = links >> 16;
    uint first = bvh_nodes.words[base + 7u] >> 16;
    uint count = bvh_nodes.words[base + 8u] & 0xFFFFu;
    if (count != no_link && left == no_link && right == no_link)
    {
      for (uint i = first; i < first + count && i < record_count; ++i)
      {
        uint rb = i * record_words;
        vec2 record_span = ray_box(origin, inverse_direction, read_vec3(rb + 10u), read_vec3(rb + 13u), t_max);
        GiHit hit;
        if (record_span.x <= record_span.y && hit_record(i, origin, direction, t_max, hit))
        {
          nearest = hit;
          found = true;
          if (any_hit)
            return true;
          t_max = hit.t;
        }
      }
      continue;
    }
    // The child on the ray's side of the split is popped first, so nearer hits shorten the ray
    // before the farther child is tested.
    uint axis = bvh_nodes.words[base + 7u] & 0xFFu;
    bool left_first = direction[min(axis, 2u)] >= 0.0;
    uint first_child = left_first ? left : right;
    uint second_child = left_first ? right : left;
    if (second_child < node_count && top < stack_size)
      gi_stacks[stack + top++] = second_child;
    if (first_child < node_count && top < stack_size)
      gi_stacks[stack + top++] = first_child;
  }
  return found;
}

// Whether anything blocks the ray within t_max.
bool trace_occlusion(vec3 origin, vec3 direction, float t_max)
{
  GiHit hit;
  return trace_ray(origin, direction, t_max, true, hit);
}

// A small integer hash for per-pixel random numbers.
uint hash_u32(uint x)
{
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

float random_float(inout uint seed)
{
  seed = hash_u32(seed);
  return float(seed >> 8) * (1.0 / 16777216.0);
}

// A cosine-weighted direction around `normal` from two uniform numbers.
vec3 cosine_direction(vec3 normal, float u, float v)
{
  vec3 tangent = normalize(abs(normal.y) < 0.99 ? cross(normal, vec3(0.0, 1.0, 0.0)) : cross(normal, vec3(1.0, 0.0, 0.0)));
  vec3 bitangent = cross(normal, tangent);
  float r = sqrt(u);
  float phi = 6.2831853 * v;
  return normalize(tangent * (r * cos(phi)) + bitangent * (r * sin(phi)) + normal * sqrt(max(1.0 - u, 0.0)));
}

// The per-pixel random seed of a frame.
uint pixel_seed(ivec2 pixel, uint salt)
{
  return hash_u32(uint(pixel.x) * 7919u + uint(pixel.y) * 104729u + gi.counts.w * 15485863u + salt * 2654435761u);
}

// Octahedral mapping of unit directions onto [0, 1]^2: the atlases store one direction per texel.
vec2 octahedral_uv(vec3 direction)
{
  vec3 d = direction / max(abs(direction.x) + abs(direction.y) + abs(direction.z), 1e-20);
  vec2 p = d.y >= 0.0 ? d.xz : (1.0 - abs(d.zx)) * mix(vec2(-1.0), vec2(1.0), greaterThanEqual(d.xz, vec2(0.0)));
  return p * 0.5 + 0.5;
}

vec3 octahedral_direction(vec2 uv)
{
  vec2 p = uv * 2.0 - 1.0;
  vec3 d = vec3(p.x, 1.0 - abs(p.x) - abs(p.y), p.y);
  if (d.y < 0.0)
    d.xz = (1.0 - abs(d.zx)) * mix(vec2(-1.0), vec2(1.0), greaterThanEqual(d.xz, vec2(0.0)));
  return normalize(d);
}

// Light arriving from the sky along a direction (the specular atlas) and the cosine-weighted sky
// and ground light a surface facing a direction receives, divided by pi (the diffuse atlas).
vec3 sky_light(vec3 direction)
{
  return textureLod(specularAtlasTex, octahedral_uv(direction), 0.0).rgb;
}

vec3 ambient_light(vec3 normal)
{
  return textureLod(diffuseAtlasTex, octahedral_uv(normal), 0.0).rgb;
}

vec3 srgb_to_linear(vec3 c)
{
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

// The chunk record word holding the bindless index of the shape's palette buffer.
const uint record_palette_word = 23u;

// The linear colour of a hit voxel (the palette's 256 colours 0xAARRGGBB first; voxel value v
// uses entry v - 1); records without a grid image or palette reflect a neutral grey.
vec3 hit_albedo(uint record, uint value)
{
  int palette = int(bvh_payloads.words[record * record_words + record_palette_word]);
  if (value == 0u || palette < 0)
    return vec3(0.5);
  uint color = global_buffers[nonuniformEXT(uint(palette))].words[(value - 1u) & 0xFFu];
  return srgb_to_linear(vec3((color >> 16) & 0xFFu, (color >> 8) & 0xFFu, color & 0xFFu) / 255.0);
}

// The listed lights at a point: each light fades as (1 - d / radius)^2 up to its radius, the same
// fall-off the lighting program uses. At most max_traced_lights are looked at.
const uint max_traced_lights = 32u;
vec3 listed_lights(vec3 position, vec3 normal)
{
  vec3 sum = vec3(0.0);
  uint count = min(gi.counts.z, max_traced_lights);
  for (uint i = 0u; i < count; ++i)
  {
    uint index = (gi_light_indices.words[1u + (i >> 1)] >> ((i & 1u) * 16u)) & 0xFFFFu;
    uint base = index * 24u;
    float radius = uintBitsToFloat(gi_lights.words[base + 3u]);
    if (!(radius > 0.0))
      continue;
    vec3 light_position = vec3(uintBitsToFloat(gi_lights.words[base + 4u]), uintBitsToFloat(gi_lights.words[base + 5u]),
                               uintBitsToFloat(gi_lights.words[base + 6u]));
    vec3 color = vec3(uintBitsToFloat(gi_lights.words[base + 8u]), uintBitsToFloat(gi_lights.words[base + 9u]),
                      uintBitsToFloat(gi_lights.words[base + 10u]));
    float intensity = uintBitsToFloat(gi_lights.words[base + 11u]);
    vec3 to_light = light_position - position;
    float d = length(to_light);
    if (d >= radius)
      continue;
    float fade = 1.0 - d / radius;
    sum += color * (intensity * fade * fade * max(dot(normal, d > 1e-6 ? to_light / d : normal), 0.0));
  }
  return sum;
}

// The light a hit voxel face sends back: its colour times the sun, the ambient light of its
// facing and the listed lights. With `sun_ray` a shadow ray decides whether the sun reaches the
// face; without, the sun lights every face turned to it.
vec3 hit_radiance(GiHit hit, vec3 hit_position, bool sun_ray)
{
  vec3 sun = normalize(gi.sun_direction.xyz);
  vec3 light = ambient_light(hit.normal) + listed_lights(hit_position, hit.normal);
  float facing = max(dot(hit.normal, sun), 0.0);
  if (facing > 0.0 && !(sun_ray && trace_occlusion(hit_position + hit.normal * 0.02, sun, gi.distances.y)))
    light += gi.sun_color.rgb * gi.sun_direction.w * facing;
  return hit_albedo(hit.record, hit.value) * light;
}

#endif
