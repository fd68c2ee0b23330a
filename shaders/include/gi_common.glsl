// What the voxel lighting programs share: the "GIConstants" block (the CPU side writes the same
// layout, renderer/src/render_pass_gi.cpp), the hierarchy and chunk record buffers decoded word by
// word, the G-buffer reads, and one ray walk through the hierarchy and the shapes' grid images.
// Set-0 bindings are fixed for every GI program: 0 constants, 1 nodes, 2 chunk records, 3 depth,
// 4 normals, 5 the input image, 6 the output image, 7 the history image, 8 the sample counts.
#ifndef LUMBRA_GI_COMMON_GLSL
#define LUMBRA_GI_COMMON_GLSL

#extension GL_EXT_nonuniform_qualifier : require

layout(set = 0, binding = 0, std140) uniform GIConstants
{
  mat4 inverse_view_projection; // 0
  mat4 previous_view_projection; // 64: the previous frame's camera
  vec4 camera_position;         // 128: xyz
  vec4 sun_direction;           // 144: xyz unit direction towards the sun, w intensity
  vec4 sky_color;               // 160: rgb linear, w ambient intensity
  vec4 distances;               // 176: diffuse, shadow, specular tracing distance, base ambient factor
  uvec4 counts;                 // 192: nodes, chunk records, listed lights, frame counter
  uvec4 sizes;                  // 208: full width, height, half width, height
  vec4 filter_params;           // 224: temporal blend, depth sigma, normal power, 0
  vec4 reserved;                // 240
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

// "Global Images" seen as the 3D one-byte grid images of the voxel shapes (same set and binding
// as include/bindless.glsl's 2D view of the array), and "Global Samplers".
layout(set = 1, binding = 0) uniform utexture3D global_volume_images[];
layout(set = 4, binding = 0) uniform sampler global_samplers[];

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
  vec2 uv = (vec2(pixel) + 0.5) / vec2(gi.sizes.xy);
  vec4 world = gi.inverse_view_projection * vec4(uv * 2.0 - 1.0, depth, 1.0);
  position = world.xyz / world.w;
  normal = n.w > 0.5 ? normalize(n.xyz) : vec3(0.0, 1.0, 0.0);
  return n.w > 0.5;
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
    if (left < node_count && top < stack_size)
      gi_stacks[stack + top++] = left;
    if (right < node_count && top < stack_size)
      gi_stacks[stack + top++] = right;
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

#endif
