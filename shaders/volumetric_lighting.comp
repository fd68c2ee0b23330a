// The participating medium of each froxel (include/volumetrics.glsl): its extinction from the
// global and height fog of the post effects (shaped by a value noise) and the light it scatters
// towards the camera from the sun (Henyey-Greenstein phase), the sky's ambient and the clustered
// point lights (each weighted by its fog intensity), blended with the previous frame's grid
// ("prevVolLightBufferTex") at the cell's reprojected position. Writes "VolumetricLightingBuffer":
// rgb scattered radiance per unit length, a extinction. Where there is no medium the cell is
// exactly 0 and no history is blended in, so fog switched off changes nothing.
// The sun is not shadowed: tracing the voxel hierarchy per froxel costs more than the pass.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#ifndef pixels_per_cell
#define pixels_per_cell 16
#endif
#define VOLUMETRICS_CONSTANTS_BINDING 0
#include "include/volumetrics.glsl"

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

// "LightBuffer": 24 words per record (renderer/src/light_buffer.h).
layout(set = 0, binding = 1, std430) readonly buffer LightBuffer
{
  uint words[];
} light_buffer;
// "LightIndexBuffer": 33 words per cluster record, a count then 16-bit indices two to a word.
layout(set = 0, binding = 2, std430) readonly buffer LightIndexBuffer
{
  uint words[];
} light_index_buffer;
layout(set = 0, binding = 3) uniform sampler3D prevVolLightBufferTex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image3D volLightBufferOutput;

const float pi = 3.14159265;
// The light cluster grid (renderer/src/light_clusters.h).
const uint cluster_tiles_x = 16u;
const uint cluster_tiles_y = 8u;
const uint cluster_slices = 24u;
const float cluster_slice_scale = 0.041094765;
const uint cluster_record_words = 33u;
const uint light_record_words = 24u;

float henyey_greenstein(float cos_theta, float g)
{
  float g2 = g * g;
  return (1.0 - g2) / (4.0 * pi * pow(max(1.0 + g2 - 2.0 * g * cos_theta, 1e-4), 1.5));
}

float hash(vec3 p)
{
  p = fract(p * 0.3183099 + 0.1);
  p *= 17.0;
  return fract(p.x * p.y * p.z * (p.x + p.y + p.z));
}

// Smooth value noise in [0, 1].
float value_noise(vec3 x)
{
  vec3 i = floor(x);
  vec3 f = fract(x);
  f = f * f * (3.0 - 2.0 * f);
  return mix(mix(mix(hash(i), hash(i + vec3(1, 0, 0)), f.x),
                 mix(hash(i + vec3(0, 1, 0)), hash(i + vec3(1, 1, 0)), f.x), f.y),
             mix(mix(hash(i + vec3(0, 0, 1)), hash(i + vec3(1, 0, 1)), f.x),
                 mix(hash(i + vec3(0, 1, 1)), hash(i + vec3(1, 1, 1)), f.x), f.y),
             f.z);
}

float medium_density(vec3 world)
{
  float height = max(world.y - vol.fog.z, 0.0);
  float density = vol.fog.x + vol.fog.y * exp(-height * vol.fog_shape.y);
  if (vol.fog.w != 0.0)
  {
    // Noise drifts slowly so still fog does not look frozen.
    float n = value_noise(world * vol.fog_shape.x + vec3(0.3, 0.0, 0.2) * vol.fog_shape.z);
    density *= max(1.0 + vol.fog.w * (2.0 * n - 1.0), 0.0);
  }
  return max(density, 0.0);
}

float light_word_float(uint record, uint word)
{
  return uintBitsToFloat(light_buffer.words[record * light_record_words + word]);
}

// The point lights of the cluster holding (uv, depth), as light arriving at `world`, each phase
// weighted for the view direction and scaled by its fog intensity.
vec3 point_lights(vec2 uv, float depth, vec3 world, vec3 view_direction)
{
  uint tile_x = min(uint(uv.x * float(cluster_tiles_x)), cluster_tiles_x - 1u);
  uint tile_y = min(uint(uv.y * float(cluster_tiles_y)), cluster_tiles_y - 1u);
  uint slice = min(uint(pow(max(depth, 0.0) / cluster_slice_scale, 1.0 / 3.0)), cluster_slices - 1u);
  uint cluster = cluster_tiles_x * (cluster_tiles_y * slice + tile_y) + tile_x;
  uint base = (vol.lights.z + cluster) * cluster_record_words;
  uint count = min(light_index_buffer.words[base], 64u);
  vec3 sum = vec3(0.0);
  for (uint i = 0u; i < count; ++i)
  {
    uint pair = light_index_buffer.words[base + 1u + i / 2u];
    uint record = vol.lights.y + ((pair >> (16u * (i & 1u))) & 0xFFFFu);
    float radius = light_word_float(record, 3u);
    float fog_intensity = light_word_float(record, 19u);
    if (!(radius > 0.0) || !(fog_intensity > 0.0))
      continue;
    vec3 position = vec3(light_word_float(record, 4u), light_word_float(record, 5u), light_word_float(record, 6u));
    vec3 to_light = position - world;
    float d = length(to_light);
    if (d >= radius)
      continue;
    // The fade of the surface lighting (lighting.frag): (1 - d / radius)^2.
    float fade = 1.0 - d / radius;
    vec3 color = vec3(light_word_float(record, 8u), light_word_float(record, 9u), light_word_float(record, 10u));
    float intensity = light_word_float(record, 11u);
    float cos_theta = d > 1e-5 ? dot(view_direction, -to_light / d) : 1.0;
    sum += color * (intensity * fog_intensity * fade * fade * henyey_greenstein(cos_theta, vol.blend.y));
  }
  return sum;
}

void main()
{
  ivec3 cell = ivec3(gl_GlobalInvocationID);
  ivec3 size = ivec3(vol.grid.xyz);
  if (any(greaterThanEqual(cell, size)))
    return;
  vec2 uv = (vec2(cell.xy) + 0.5) / vec2(size.xy);
  float t = (float(cell.z) + 0.5 + vol.fog_shape.w) / float(VOLUMETRICS_SLICE_COUNT);
  float depth = volumetrics_depth_of(t);
  vec3 world = volumetrics_world_position(uv, depth);
  float density = medium_density(world);

  vec4 result = vec4(0.0);
  if (density > 0.0)
  {
    vec3 view_direction = normalize(world - vol.camera_position.xyz);
    vec3 light = vol.sky_color.rgb * vol.sky_color.w;
    float sun_phase = henyey_greenstein(dot(view_direction, vol.sun_direction.xyz), vol.blend.y);
    light += vol.sun_color.rgb * (vol.sun_direction.w * sun_phase);
    light += point_lights(uv, depth, world, view_direction);
    result = vec4(density * vol.fog_albedo.rgb * light, density);

    if (vol.camera_position.w > 0.0)
    {
      // The cell's centre, not its jittered sample, so a still camera reads its own cell.
      float centre_depth = volumetrics_depth_of((float(cell.z) + 0.5) / float(VOLUMETRICS_SLICE_COUNT));
      vec4 clip = vol.previous_view_projection * vec4(volumetrics_world_position(uv, centre_depth), 1.0);
      if (clip.w > 1e-4)
      {
        vec3 previous = vec3(clip.xy / clip.w * 0.5 + 0.5, volumetrics_slice_of(clip.w));
        if (all(greaterThanEqual(previous, vec3(0.0))) && all(lessThanEqual(previous, vec3(1.0))) &&
            clip.w < VOLUMETRICS_FAR)
        {
          vec4 history = textureLod(prevVolLightBufferTex, previous, 0.0);
          // The previous grid may have had no medium there: only history with medium blends in.
          if (history.a > 0.0)
            result = mix(result, history, vol.blend.x);
        }
      }
    }
  }
  imageStore(volLightBufferOutput, cell, result);
}
