// The sky of the lighting programs: an analytic atmosphere lit by the frame's sun (direction,
// colour and intensity of the post effects' blend target), a sun disc and a layer of clouds.
// Inputs from "PerFrame": sun_direction (xyz towards the sun, w intensity), sun_color,
// sky = (heightFogNoiseScale, skyExposure, cloudDensity, cloudCoverage),
// post_misc.x = atmosphereDensity, time.x = seconds. Include after per_frame.glsl.
#ifndef LUMBRA_SKY_GLSL
#define LUMBRA_SKY_GLSL

float sky_hash(vec2 p)
{
  p = fract(p * vec2(443.897, 441.423));
  p += dot(p, p.yx + 19.19);
  return fract((p.x + p.y) * p.x);
}

float sky_value_noise(vec2 p)
{
  vec2 cell = floor(p);
  vec2 f = fract(p);
  f = f * f * (3.0 - 2.0 * f);
  float a = sky_hash(cell);
  float b = sky_hash(cell + vec2(1.0, 0.0));
  float c = sky_hash(cell + vec2(0.0, 1.0));
  float d = sky_hash(cell + vec2(1.0, 1.0));
  return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

float sky_fbm(vec2 p)
{
  float sum = 0.0;
  float amplitude = 0.5;
  for (int octave = 0; octave < 4; ++octave)
  {
    sum += amplitude * sky_value_noise(p);
    p = p * 2.03 + vec2(17.1, 9.3);
    amplitude *= 0.5;
  }
  return sum;
}

// The clear atmosphere without the sun disc: blue overhead, paler at the horizon, warm towards a
// low sun, dark below the horizon and at night. Scaled by the sun's intensity and skyExposure.
vec3 sky_atmosphere(vec3 direction)
{
  vec3 sun = normalize(per_frame.sun_direction.xyz);
  float density = max(per_frame.post_misc.x, 0.0);
  float up = clamp(direction.y, -1.0, 1.0);
  float day = smoothstep(-0.12, 0.25, sun.y);
  // Thicker air reddens the horizon and the light of a low sun.
  vec3 zenith = mix(vec3(0.08, 0.22, 0.62), vec3(0.16, 0.3, 0.6), clamp(density - 1.0, 0.0, 1.0));
  vec3 horizon = vec3(0.3, 0.5, 0.92);
  vec3 sunset = vec3(1.0, 0.45, 0.18);
  float towards_sun = max(dot(direction, sun), 0.0);
  float low_sun = 1.0 - smoothstep(0.0, 0.45, sun.y);
  horizon = mix(horizon, sunset, low_sun * pow(towards_sun, 3.0) * min(density, 2.0) * 0.8);
  float height = pow(max(up, 0.0), 0.45);
  vec3 color = mix(horizon, zenith, height);
  // Below the horizon the sky fades to a ground-lit haze.
  color = up >= 0.0 ? color : mix(horizon * 0.6, vec3(0.12, 0.11, 0.1), sqrt(-up));
  // Mie-like glow around the sun.
  color += per_frame.sun_color.rgb * pow(towards_sun, 8.0) * 0.35 * density;
  float scale = per_frame.sun_direction.w * 0.3 * per_frame.sky.y;
  return color * scale * mix(0.02, 1.0, day);
}

// A cloud layer 600 units up, drifting with time: (cloud amount in [0, 1], lit cloud colour).
vec4 sky_clouds(vec3 direction)
{
  float density = clamp(per_frame.sky.z, 0.0, 1.0);
  float coverage = clamp(per_frame.sky.w, 0.0, 1.0);
  if (direction.y <= 0.01 || density <= 0.0 || coverage <= 0.0)
    return vec4(0.0);
  vec2 position = direction.xz / direction.y * 600.0 + vec2(per_frame.time.x * 4.0, per_frame.time.x * 1.5);
  float noise = sky_fbm(position * 0.0025);
  float amount = smoothstep(1.0 - coverage, 1.0 - coverage + 0.35, noise) * density;
  // Fade towards the horizon, where the layer is seen edge-on.
  amount *= smoothstep(0.01, 0.2, direction.y);
  vec3 sun = normalize(per_frame.sun_direction.xyz);
  float day = smoothstep(-0.12, 0.25, sun.y);
  vec3 lit = per_frame.sun_color.rgb * per_frame.sun_direction.w * (0.05 + 0.06 * max(sun.y, 0.0)) * per_frame.sky.y;
  // Thicker parts are darker underneath.
  vec3 color = lit * mix(1.0, 0.55, smoothstep(0.3, 1.0, noise)) * mix(0.02, 1.0, day);
  return vec4(color, clamp(amount, 0.0, 1.0));
}

// Everything seen along a direction that hits nothing: atmosphere, sun disc, clouds in front.
vec3 sky_radiance(vec3 direction)
{
  vec3 sun = normalize(per_frame.sun_direction.xyz);
  vec3 color = sky_atmosphere(direction);
  float towards_sun = dot(direction, sun);
  float disc = smoothstep(0.99975, 0.99992, towards_sun);
  color += per_frame.sun_color.rgb * per_frame.sun_direction.w * disc * 4.0;
  vec4 clouds = sky_clouds(direction);
  return mix(color, clouds.rgb, clouds.a);
}

// The light the sky sends onto a surface facing `n`: the atmosphere above, its ground bounce below.
vec3 sky_ambient(vec3 n)
{
  vec3 above = sky_atmosphere(normalize(vec3(0.0, 1.0, 0.0) + n * 0.6));
  vec3 ground = vec3(0.28, 0.24, 0.18) * sky_atmosphere(vec3(0.0, 1.0, 0.0)) * 0.6;
  return mix(ground, above, n.y * 0.5 + 0.5);
}

#endif
