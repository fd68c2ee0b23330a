// Tonemapping on the CPU: operators 0 to 8, the HDR path with PQ, the tonemapper data and its
// generators. See tonemapping.h.
#include "renderer/src/tonemapping.h"

#include "core/file_system.h"
#include "core/log.h"
#include "renderer/src/dds_reader.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Lumbra::Renderer::Tonemapping
{
namespace
{
// An empty array means "not loaded": has_agx_curve and has_mapface_lut test for emptiness, and agx
// and mapface then fall back to ACES. The parsers and setters fill these arrays only at their
// exact sizes.
struct State
{
  Core::Array<float> agx_curve;   // agx_curve_length values, or empty
  Core::Array<float> mapface_lut; // mapface_lut_size^3 RGBA texels, or empty
} state;

// ---- Colour spaces, derived from their published primaries and white points ----

struct Chromaticities
{
  // CIE xy chromaticities of the red, green and blue primaries and of the white point.
  double rx, ry, gx, gy, bx, by, wx, wy;
};
constexpr Chromaticities rec709_space = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};
constexpr Chromaticities rec2020_space = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290};
constexpr Chromaticities ap0_space = {0.7347, 0.2653, 0.0, 1.0, 0.0001, -0.0770, 0.32168, 0.33767};
constexpr Chromaticities ap1_space = {0.713, 0.293, 0.165, 0.830, 0.128, 0.044, 0.32168, 0.33767};

// The XYZ of a chromaticity scaled to Y = 1. For example, the D65 white (0.3127, 0.3290) gives
// (0.9505, 1, 1.0891).
glm::dvec3 xy_to_xyz(double x, double y)
{
  return {x / y, 1.0, (1.0 - x - y) / y};
}

// The columns are the primaries' XYZ at Y = 1. `scale` solves primaries * scale = white, so RGB
// (1, 1, 1) maps to the white point with Y = 1, and the luminance row therefore sums to 1.
glm::dmat3 rgb_to_xyz(const Chromaticities& c)
{
  const glm::dmat3 primaries(xy_to_xyz(c.rx, c.ry), xy_to_xyz(c.gx, c.gy), xy_to_xyz(c.bx, c.by));
  const glm::dvec3 scale = glm::inverse(primaries) * xy_to_xyz(c.wx, c.wy);
  return glm::dmat3(primaries[0] * scale.x, primaries[1] * scale.y, primaries[2] * scale.z);
}

// Bradford chromatic adaptation from one white to another.
glm::dmat3 adaptation(const Chromaticities& from, const Chromaticities& to)
{
  // The Bradford cone-response matrix, written row by row. It is transposed because glm's
  // constructor fills columns.
  const glm::dmat3 bradford =
      glm::transpose(glm::dmat3(0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296));
  const glm::dvec3 source = bradford * xy_to_xyz(from.wx, from.wy);
  const glm::dvec3 target = bradford * xy_to_xyz(to.wx, to.wy);
  // A diagonal gain: the ratio of target to source cone response for each channel. Wrapped in
  // Bradford and its inverse, it carries XYZ under the `from` white to XYZ under `to`. Equal
  // whites give the identity.
  glm::dmat3 gain(1.0);
  for (int k = 0; k < 3; ++k)
    gain[k][k] = target[k] / source[k];
  return glm::inverse(bradford) * gain * bradford;
}

// Single-precision copies of matrices derived in double precision, built once by matrices().
struct Matrices
{
  glm::mat3 rec709_to_ap0;
  glm::mat3 ap0_to_ap1;
  glm::mat3 ap1_to_ap0;
  glm::mat3 ap1_to_rec709;
  glm::mat3 ap1_to_rec2020;
  glm::mat3 blue_fix; // in AP1
  glm::vec3 ap1_luminance;
};

// Pulls saturated blues towards grey, so bright blue light does not turn purple and clip; the
// published transforms add their fix as such a matrix in front of the rest. Every row sums to 1,
// so greys pass unchanged.
glm::dmat3 make_blue_fix(const glm::dvec3& luminance_weights)
{
  // glm indexes [column][row], so fix[0][2] feeds red input into blue output. Pure blue (0, 0, 1)
  // becomes (grey, grey, 0.8 + grey). The blue row sums to 1 only because the weights sum to 1,
  // and rgb_to_xyz guarantees that.
  constexpr double amount = 0.2;
  const double grey = amount * luminance_weights.z;
  glm::dmat3 fix(1.0);
  fix[0][0] = fix[1][1] = 1.0 - grey;
  fix[0][2] = amount * luminance_weights.x; // blue moves towards the luminance
  fix[1][2] = amount * luminance_weights.y;
  fix[2] = glm::dvec3(grey, grey, 1.0 - amount + grey);
  return fix;
}

const Matrices& matrices()
{
  // Initialised once, on the first call. Rec. 709 input is adapted from D65 to the ACES white
  // through XYZ. AP0 and AP1 share a white, so no adaptation is needed between them. The outputs
  // adapt back to D65.
  static const Matrices m = []
  {
    Matrices r;
    const glm::dmat3 xyz_to_ap0 = glm::inverse(rgb_to_xyz(ap0_space));
    const glm::dmat3 xyz_to_ap1 = glm::inverse(rgb_to_xyz(ap1_space));
    const glm::dmat3 d65_to_aces = adaptation(rec709_space, ap0_space);
    const glm::dmat3 aces_to_d65 = adaptation(ap0_space, rec709_space);
    r.rec709_to_ap0 = glm::mat3(xyz_to_ap0 * d65_to_aces * rgb_to_xyz(rec709_space));
    r.ap0_to_ap1 = glm::mat3(xyz_to_ap1 * rgb_to_xyz(ap0_space));
    r.ap1_to_ap0 = glm::mat3(xyz_to_ap0 * rgb_to_xyz(ap1_space));
    r.ap1_to_rec709 = glm::mat3(glm::inverse(rgb_to_xyz(rec709_space)) * aces_to_d65 * rgb_to_xyz(ap1_space));
    r.ap1_to_rec2020 =
        glm::mat3(glm::inverse(rgb_to_xyz(rec2020_space)) * aces_to_d65 * rgb_to_xyz(ap1_space));
    const glm::dmat3 ap1_xyz = rgb_to_xyz(ap1_space);
    // The Y component of each primary's column, which is AP1's luminance weighting.
    const glm::dvec3 weights(ap1_xyz[0][1], ap1_xyz[1][1], ap1_xyz[2][1]);
    r.ap1_luminance = glm::vec3(weights);
    r.blue_fix = glm::mat3(make_blue_fix(weights));
    return r;
  }();
  return m;
}

// ---- ACES rendering, after the published reference rendering transform ----

float max3(glm::vec3 c)
{
  return std::max({c.r, c.g, c.b});
}
float min3(glm::vec3 c)
{
  return std::min({c.r, c.g, c.b});
}

float saturation(glm::vec3 c)
{
  // (max - min) / max with floors. For example, (0.4, 0.2, 0.1) gives 0.75. The 1e-2 floor keeps
  // near-black values from giving huge ratios.
  return (std::max(max3(c), 1e-10f) - std::max(min3(c), 1e-10f)) / std::max(max3(c), 1e-2f);
}

// Luminance-like value that weighs chroma in, as the glow module wants it.
float yc(glm::vec3 c)
{
  // The chroma term is 0 for greys, so a grey's yc equals its channel mean.
  const float chroma = std::sqrt(std::max(c.b * (c.b - c.g) + c.g * (c.g - c.r) + c.r * (c.r - c.b), 0.0f));
  return (c.r + c.g + c.b + 1.75f * chroma) / 3.0f;
}

float sigmoid_shaper(float x)
{
  // Maps x to [0, 1]: 0 gives 0.5, x ≥ 2 gives 1, x ≤ -2 gives 0. The caller passes (sat - 0.4) /
  // 0.2, so the glow is full from saturation 0.8 up and none at 0.
  const float t = std::max(1.0f - std::fabs(x * 0.5f), 0.0f);
  const float y = 1.0f + (x < 0.0f ? -1.0f : 1.0f) * (1.0f - t * t);
  return y * 0.5f;
}

// Full gain up to 2/3 of mid, falling as mid / yc - 0.5 to 0 at twice mid; both ends are
// continuous. With mid 0.08, that is full below about 0.053 and none above 0.16.
float glow(float yc_in, float gain, float mid)
{
  if (yc_in <= 2.0f / 3.0f * mid)
    return gain;
  if (yc_in >= 2.0f * mid)
    return 0.0f;
  return gain * (mid / yc_in - 0.5f);
}

float hue_degrees(glm::vec3 c)
{
  // Greys have no hue; 0 keeps atan2 away from (0, 0).
  if (c.r == c.g && c.g == c.b)
    return 0.0f;
  float hue = glm::degrees(std::atan2(std::sqrt(3.0f) * (c.g - c.b), 2.0f * c.r - c.g - c.b));
  return hue < 0.0f ? hue + 360.0f : hue;
}

// A smooth bump of full width `width` around hue 0 (red).
float red_weight(float hue, float width)
{
  // For example, with width 135 the half width is 67.5, so hue 33.75 gives u = 0.5 and a
  // smoothstep weight of 0.5.
  const float centred = hue > 180.0f ? hue - 360.0f : hue;
  const float u = 1.0f - std::fabs(centred) / (width * 0.5f);
  if (u <= 0.0f)
    return 0.0f;
  return u * u * (3.0f - 2.0f * u);
}

// The engine's ACES tone scale on one AP1 channel: a toe, scene mid grey 0.18 to display 0.1 (the
// published transforms' anchor), and a shoulder that approaches `peak` (display units).
constexpr float tone_contrast = 1.45f;
constexpr float mid_grey = 0.18f;
constexpr float mid_grey_display = 0.1f;
float tone_scale(float x, float peak)
{
  // Negative input is treated as black.
  x = std::max(x, 0.0f);
  const float m = std::pow(mid_grey, tone_contrast);
  // k makes x = 0.18 give exactly 0.1 whatever the peak: peak·m / (m·peak / 0.1) = 0.1. Large x
  // approaches `peak`.
  const float k = m * (peak / mid_grey_display - 1.0f);
  const float p = std::pow(x, tone_contrast);
  return peak * p / (p + k);
}

// Reference gamut compression: pulls AP1 values outside the gamut back in, per channel, by their
// distance from the achromatic axis (thresholds, limits and power of the published operator).
glm::vec3 compress_gamut(glm::vec3 c)
{
  constexpr float threshold[3] = {0.815f, 0.803f, 0.880f};
  constexpr float limit[3] = {1.147f, 1.264f, 1.312f};
  constexpr float power = 1.2f;
  const float achromatic = max3(c);
  // A zero largest channel would divide by zero below; such values are returned unchanged.
  if (achromatic == 0.0f)
    return c;
  glm::vec3 out;
  for (int k = 0; k < 3; ++k)
  {
    const float distance = (achromatic - c[k]) / std::fabs(achromatic);
    float compressed = distance;
    // Distances below the threshold are kept. `scale` is chosen so that a distance equal to
    // `limit` lands at 1, which is a channel at 0 on the gamut edge.
    if (distance >= threshold[k])
    {
      const float scale =
          (limit[k] - threshold[k]) /
          std::pow(std::pow((1.0f - threshold[k]) / (limit[k] - threshold[k]), -power) - 1.0f, 1.0f / power);
      const float n = (distance - threshold[k]) / scale;
      compressed = threshold[k] + scale * n / std::pow(1.0f + std::pow(n, power), 1.0f / power);
    }
    out[k] = achromatic - compressed * std::fabs(achromatic);
  }
  return out;
}

// Scene-linear Rec. 709 to tone-scaled AP1 with display peak `peak`.
glm::vec3 aces_render(glm::vec3 color, bool gamut_compression, bool blue_fix, float peak)
{
  const Matrices& m = matrices();
  // The blue fix and gamut compression work in AP1; the glow and the red modifier below work in
  // AP0.
  glm::vec3 ap1 = m.ap0_to_ap1 * (m.rec709_to_ap0 * color);
  if (blue_fix)
    ap1 = m.blue_fix * ap1;
  if (gamut_compression)
    ap1 = compress_gamut(ap1);
  glm::vec3 aces = m.ap1_to_ap0 * ap1;

  // Glow: lifts dark, saturated colours a little.
  const float sat = saturation(aces);
  const float shaped = sigmoid_shaper((sat - 0.4f) / 0.2f);
  aces *= 1.0f + glow(yc(aces), 0.05f * shaped, 0.08f);
  // Red modifier: keeps bright reds from going orange-pink.
  const float weight = red_weight(hue_degrees(aces), 135.0f);
  // Moves red 18% of the way towards 0.03, scaled by the hue weight and the saturation.
  aces.r += weight * sat * (0.03f - aces.r) * (1.0f - 0.82f);

  // Negatives are clamped both before and after the return to AP1, so the tone scale never sees
  // them.
  ap1 = glm::max(m.ap0_to_ap1 * glm::max(aces, glm::vec3(0.0f)), glm::vec3(0.0f));
  // Global desaturation of the rendering, then the tone scale per channel.
  ap1 = glm::mix(glm::vec3(glm::dot(ap1, m.ap1_luminance)), ap1, 0.96f);
  glm::vec3 toned(tone_scale(ap1.r, peak), tone_scale(ap1.g, peak), tone_scale(ap1.b, peak));
  // The output transform's desaturation of the display image.
  return glm::mix(glm::vec3(glm::dot(toned, m.ap1_luminance)), toned, 0.93f);
}

float hable_curve(float x)
{
  constexpr float a = 0.15f, b = 0.50f, c = 0.10f, d = 0.20f, e = 0.02f, f = 0.30f;
  // hable_curve(0) = de / df - e / f = 0, so black stays black.
  return ((x * (a * x + c * b) + d * e) / (x * (a * x + b) + d * f)) - e / f;
}

glm::vec3 clamp01(glm::vec3 c)
{
  return glm::clamp(c, glm::vec3(0.0f), glm::vec3(1.0f));
}

// NaN compares false and becomes 0. +inf becomes 65504, the largest half-float value. -inf and
// negatives become 0.
glm::vec3 sanitize(glm::vec3 c)
{
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(c[k]))
      c[k] = c[k] > 0.0f ? 65504.0f : 0.0f;
  return glm::max(c, glm::vec3(0.0f));
}

glm::vec3 lut_texel(const float* lut, u32 x, u32 y, u32 z)
{
  // Texels are laid out with x fastest, then y, then z, 4 floats each; alpha is skipped. For
  // example, (0, 1, 0) starts at float 48 * 4 = 192.
  const float* t = lut + ((size_t(z) * mapface_lut_size + y) * mapface_lut_size + x) * 4;
  return {t[0], t[1], t[2]};
}
} // namespace

float luminance(glm::vec3 c)
{
  // Rec. 709 weights, so this is applied to display-referred Rec. 709 values, not AP1.
  return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
}

// ---- Data ----

bool parse_agx_curve(const char* text, size_t size, Core::Array<float>& curve, const char** reason)
{
  // Cleared first, so every failure leaves `curve` empty.
  curve.clear();
  const char* ignored = nullptr;
  const char*& why = reason ? *reason : ignored;
  Core::Array<float> values;
  values.reserve(agx_curve_length);
  bool in_values = false, closed = false, too_many = false;
  size_t position = 0;
  char line[128];
  while (position < size && !closed)
  {
    size_t end = position;
    while (end < size && text[end] != '\n')
      ++end;
    // Longer lines are cut to 127 characters before being parsed.
    size_t length = std::min(end - position, sizeof(line) - 1);
    std::memcpy(line, text + position, length);
    line[length] = '\0';
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == ' ' || line[length - 1] == '\t'))
      line[--length] = '\0';
    position = end + 1;
    const char* start = line;
    while (*start == ' ' || *start == '\t')
      ++start;
    if (!in_values)
    {
      // Everything before a line that is exactly "{" after trimming is skipped.
      in_values = std::strcmp(start, "{") == 0;
      continue;
    }
    if (*start == '}')
    {
      closed = true;
      break;
    }
    if (*start == '\0')
      continue;
    char* number_end = nullptr;
    const float value = std::strtof(start, &number_end);
    // The whole trimmed line must be one finite number; trailing text fails.
    if (number_end == start || *number_end != '\0' || !std::isfinite(value))
    {
      why = "a line of the curve is no finite number";
      return false;
    }
    // Reading continues past 4096 values so that a missing "}" or a bad line is still reported
    // ahead of the count.
    if (values.size() == agx_curve_length)
    {
      too_many = true;
      continue;
    }
    values.push_back(value);
  }
  if (!in_values)
  {
    why = "the line \"{\" that starts the values is missing";
    return false;
  }
  if (!closed)
  {
    why = "the line \"}\" that ends the values is missing";
    return false;
  }
  // For example, 4095 values fail here, as do 4097.
  if (too_many || values.size() != agx_curve_length)
  {
    why = "the curve does not have 4096 values";
    return false;
  }
  curve = std::move(values);
  return true;
}

bool parse_mapface_lut(const void* bytes, size_t size, Core::Array<float>& lut, const char** reason)
{
  lut.clear();
  const char* ignored = nullptr;
  const char*& why = reason ? *reason : ignored;
  TextureDescription texture;
  if (!read_dds(bytes, size, texture, &why))
    return false;
  // Besides what read_dds checks, the pixel format's four-character code at byte 84 must name the
  // DX10 extension header.
  if (size < 88 || std::memcmp(static_cast<const u8*>(bytes) + 84, "DX10", 4) != 0)
  {
    why = "the file has no DX10 header";
    return false;
  }
  if (texture.target != TextureTarget::Texture3D || texture.width != mapface_lut_size ||
      texture.height != mapface_lut_size || texture.depth != mapface_lut_size || texture.mip_levels != 1)
  {
    why = "the texture is no single-level 48x48x48 volume";
    return false;
  }
  if (texture.format != VK_FORMAT_R32G32B32A32_SFLOAT)
  {
    why = "the texture's format is not R32G32B32A32_FLOAT";
    return false;
  }
  // 48³ texels × 4 floats = 442,368 floats, which is 1,769,472 bytes.
  const size_t floats = size_t(mapface_lut_size) * mapface_lut_size * mapface_lut_size * 4;
  if (texture.data_size != floats * sizeof(float))
  {
    why = "the texture's data has the wrong size";
    return false;
  }
  lut.resize(floats);
  std::memcpy(lut.data(), static_cast<const u8*>(bytes) + texture.data_offset, floats * sizeof(float));
  // Non-finite texels become 0, so a lookup never returns NaN.
  for (float& value : lut)
    if (!std::isfinite(value))
      value = 0.0f;
  return true;
}

bool load_data()
{
  // Each table starts empty, so a file that fails leaves its operator falling back. Both files are
  // always tried, and true is returned only when both load.
  unload_data();
  Core::Array<u8> bytes;
  bool loaded = true;
  const char* reason = "the file could not be read";
  if (Core::read_file(agx_curve_path, bytes, Core::SourceFlags::resources) &&
      parse_agx_curve(reinterpret_cast<const char*>(bytes.data()), bytes.size(), state.agx_curve, &reason))
    LB_VERBOSE("Loaded the AgX curve '%s'.", agx_curve_path);
  else
  {
    LB_WARNING("Failed to load the AgX curve '%s' (%s); tonemapper 3 falls back to tonemapper 0.",
               agx_curve_path, reason);
    loaded = false;
  }
  bytes.clear();
  // `reason` is reset because a failed parse of the first file may have overwritten it.
  reason = "the file could not be read";
  if (Core::read_file(mapface_lut_path, bytes, Core::SourceFlags::resources) &&
      parse_mapface_lut(bytes.data(), bytes.size(), state.mapface_lut, &reason))
    LB_VERBOSE("Loaded the tony_mc_mapface LUT '%s'.", mapface_lut_path);
  else
  {
    LB_WARNING("Failed to load the tony_mc_mapface LUT '%s' (%s); tonemapper 4 falls back to tonemapper 0.",
               mapface_lut_path, reason);
    loaded = false;
  }
  return loaded;
}

void set_agx_curve(const Core::Array<float>& curve)
{
  state.agx_curve.clear();
  // A curve of the wrong length clears the table, so agx falls back to ACES.
  if (curve.size() == agx_curve_length)
    state.agx_curve = curve;
}

void set_mapface_lut(const Core::Array<float>& lut)
{
  state.mapface_lut.clear();
  if (lut.size() == size_t(mapface_lut_size) * mapface_lut_size * mapface_lut_size * 4)
    state.mapface_lut = lut;
}

bool has_agx_curve()
{
  return !state.agx_curve.empty();
}

bool has_mapface_lut()
{
  return !state.mapface_lut.empty();
}

void unload_data()
{
  state.agx_curve.clear();
  state.mapface_lut.clear();
}

u32 effective_tonemapper(u32 tonemapper)
{
  // Out-of-range codes and operators whose data is missing both become aces_13, which tonemap's
  // default branch handles.
  if (tonemapper >= Tonemapper::count)
    return Tonemapper::aces_13;
  if (tonemapper == Tonemapper::agx && !has_agx_curve())
    return Tonemapper::aces_13;
  if (tonemapper == Tonemapper::tony_mc_mapface && !has_mapface_lut())
    return Tonemapper::aces_13;
  return tonemapper;
}

// ---- Operators ----

glm::vec3 aces_output(glm::vec3 color, bool gamut_compression, bool blue_fix)
{
  const glm::vec3 toned = aces_render(sanitize(color), gamut_compression, blue_fix, 1.0f);
  return clamp01(matrices().ap1_to_rec709 * toned);
}

glm::vec3 agx(glm::vec3 color)
{
  if (!has_agx_curve())
    return aces_output(color, true, false);
  color = sanitize(color);
  glm::vec3 out;
  for (int k = 0; k < 3; ++k)
  {
    const float ev = std::log2(std::max(color[k], 1e-10f));
    // log2 of the channel is mapped to [0, 1] over [agx_min_ev, agx_max_ev], then interpolated
    // linearly across the table. For example, t = 0.5 gives position 2047.5, index 2047 and
    // fraction 0.5.
    const float t = std::clamp((ev - agx_min_ev) / (agx_max_ev - agx_min_ev), 0.0f, 1.0f);
    const float position = t * float(agx_curve_length - 1);
    // Capping the index at length - 2 lets t = 1 use the last segment with fraction 1, so index +
    // 1 stays in range.
    const u32 index = std::min(u32(position), agx_curve_length - 2);
    const float fraction = position - float(index);
    const float value =
        state.agx_curve[index] + (state.agx_curve[index + 1] - state.agx_curve[index]) * fraction;
    out[k] = value * value;
  }
  return clamp01(out);
}

glm::vec3 mapface(glm::vec3 color)
{
  if (!has_mapface_lut())
    return aces_output(color, true, false);
  color = sanitize(color);
  // x / (x + 1) maps [0, ∞) into [0, 1); scene 1 becomes 0.5, which is position 23.5 on the
  // 48-texel axis.
  const glm::vec3 encoded = color / (color + glm::vec3(1.0f));
  const float* lut = state.mapface_lut.data();
  const glm::vec3 position = clamp01(encoded) * float(mapface_lut_size - 1);
  // The low corner is capped at 46 so that the +1 corners stay inside the volume. Each of the 8
  // corners is chosen by one bit of `corner` and weighted trilinearly.
  const glm::uvec3 low = glm::min(glm::uvec3(position), glm::uvec3(mapface_lut_size - 2));
  const glm::vec3 f = position - glm::vec3(low);
  glm::vec3 result(0.0f);
  for (u32 corner = 0; corner < 8; ++corner)
  {
    const glm::uvec3 c(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
    const float weight = (c.x ? f.x : 1.0f - f.x) * (c.y ? f.y : 1.0f - f.y) * (c.z ? f.z : 1.0f - f.z);
    result += weight * lut_texel(lut, low.x + c.x, low.y + c.y, low.z + c.z);
  }
  return clamp01(result);
}

glm::vec3 aces_fitted(glm::vec3 color)
{
  const glm::vec3 x = sanitize(color) * 0.6f;
  // The 0.6 prescale comes first; the rational curve gives 0 at black.
  return clamp01(x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f));
}

glm::vec3 hable(glm::vec3 color)
{
  constexpr float white = 11.2f;
  const glm::vec3 x = sanitize(color);
  // Dividing by the curve's value at 11.2 makes scene 11.2 map to exactly 1.
  const float scale = 1.0f / hable_curve(white);
  return clamp01(glm::vec3(hable_curve(x.r), hable_curve(x.g), hable_curve(x.b)) * scale);
}

glm::vec3 reinhard(glm::vec3 color)
{
  const glm::vec3 x = sanitize(color);
  return x / (x + glm::vec3(1.0f));
}

glm::vec3 reinhard_jodie(glm::vec3 color)
{
  const glm::vec3 x = sanitize(color);
  const glm::vec3 per_channel = x / (x + glm::vec3(1.0f));
  const glm::vec3 by_luminance = x / (1.0f + luminance(x));
  // Uses the per-channel result itself as the blend factor, so bright channels lean towards the
  // per-channel curve.
  return clamp01(glm::mix(by_luminance, per_channel, per_channel));
}

glm::vec3 tonemap(u32 tonemapper, glm::vec3 color)
{
  switch (effective_tonemapper(tonemapper))
  {
  case Tonemapper::aces_10:
    return aces_output(color, false, true);
  case Tonemapper::aces_10_no_blue_fix:
    return aces_output(color, false, false);
  case Tonemapper::agx:
    return agx(color);
  case Tonemapper::tony_mc_mapface:
    return mapface(color);
  case Tonemapper::aces_fitted:
    return aces_fitted(color);
  case Tonemapper::hable:
    return hable(color);
  case Tonemapper::reinhard:
    return reinhard(color);
  case Tonemapper::reinhard_jodie:
    return reinhard_jodie(color);
  default:
    return aces_output(color, true, false);
  }
}

glm::vec3 tonemap_hdr(u32 tonemapper, glm::vec3 color, float peak_nits)
{
  // This path does not go through effective_tonemapper: every code other than the two ACES 1.0
  // ones takes the ACES path with gamut compression and no blue fix.
  const bool aces_10 = tonemapper == Tonemapper::aces_10 || tonemapper == Tonemapper::aces_10_no_blue_fix;
  // Peak is in units of 100 nits, with a floor of 1. For example, 1000 nits gives 10, and mid grey
  // still lands at 0.1, which is 10 nits.
  const float peak = std::max(peak_nits, 100.0f) / 100.0f;
  const glm::vec3 toned = aces_render(sanitize(color), !aces_10, tonemapper == Tonemapper::aces_10, peak);
  return glm::clamp(matrices().ap1_to_rec2020 * toned, glm::vec3(0.0f), glm::vec3(peak));
}

float pq_encode(float nits)
{
  constexpr float m1 = 2610.0f / 16384.0f;
  constexpr float m2 = 2523.0f / 4096.0f * 128.0f;
  constexpr float c1 = 3424.0f / 4096.0f;
  constexpr float c2 = 2413.0f / 4096.0f * 32.0f;
  constexpr float c3 = 2392.0f / 4096.0f * 32.0f;
  // Nits are normalised to the 10,000-nit ceiling and clamped; 0 nits gives the code of black.
  const float y = std::pow(std::clamp(nits / 10000.0f, 0.0f, 1.0f), m1);
  return std::pow((c1 + c2 * y) / (1.0f + c3 * y), m2);
}

float pq_decode(float code)
{
  constexpr float m1 = 2610.0f / 16384.0f;
  constexpr float m2 = 2523.0f / 4096.0f * 128.0f;
  constexpr float c1 = 3424.0f / 4096.0f;
  constexpr float c2 = 2413.0f / 4096.0f * 32.0f;
  constexpr float c3 = 2392.0f / 4096.0f * 32.0f;
  const float e = std::pow(std::clamp(code, 0.0f, 1.0f), 1.0f / m2);
  // The inverse of pq_encode; codes outside [0, 1] are clamped first.
  return 10000.0f * std::pow(std::max(e - c1, 0.0f) / (c2 - c3 * e), 1.0f / m1);
}

glm::vec3 hdr_output(u32 tonemapper, glm::vec3 color, float peak_nits)
{
  const glm::vec3 display = tonemap_hdr(tonemapper, color, peak_nits);
  // Display units × 100 = nits, so 0.1 becomes 10 nits before encoding.
  return {pq_encode(display.r * 100.0f), pq_encode(display.g * 100.0f), pq_encode(display.b * 100.0f)};
}

// ---- Generators ----

void make_agx_curve(Core::Array<float>& curve)
{
  // A logistic in the log2 domain, centred a little above scene mid grey and rescaled so the
  // ends of the encoding range give exactly 0 and 1; squared, mid grey lands near 0.2.
  const double mid = (std::log2(0.18) - double(agx_min_ev)) / double(agx_max_ev - agx_min_ev);
  constexpr double slope = 9.0;
  const double centre = mid + 0.03;
  auto logistic = [&](double t) { return 1.0 / (1.0 + std::exp(-slope * (t - centre))); };
  // Subtracting the value at 0 and dividing by the span makes curve[0] exactly 0 and the last
  // entry exactly 1.
  const double low = logistic(0.0), high = logistic(1.0);
  curve.resize(agx_curve_length);
  for (u32 i = 0; i < agx_curve_length; ++i)
  {
    const double t = double(i) / double(agx_curve_length - 1);
    curve[i] = float(std::clamp((logistic(t) - low) / (high - low), 0.0, 1.0));
  }
  // Float rounding must never make a step go down.
  for (u32 i = 1; i < agx_curve_length; ++i)
    curve[i] = std::max(curve[i], curve[i - 1]);
}

void make_mapface_lut(Core::Array<float>& lut)
{
  // A hue-preserving luminance tone scale with a path to white: bright colours desaturate
  // towards white instead of clipping per channel and shifting hue.
  constexpr u32 n = mapface_lut_size;
  lut.resize(size_t(n) * n * n * 4);
  for (u32 z = 0; z < n; ++z)
    for (u32 y = 0; y < n; ++y)
      for (u32 x = 0; x < n; ++x)
      {
        glm::dvec3 scene;
        const u32 index[3] = {x, y, z};
        for (int k = 0; k < 3; ++k)
        {
          // The inverse of mapface's x / (x + 1): index to encoded c, then scene c / (1 - c). The
          // 0.9999 cap gives the last index 9999 instead of infinity.
          const double c = std::min(double(index[k]) / double(n - 1), 0.9999);
          scene[k] = c / (1.0 - c);
        }
        const double y_in = 0.2126 * scene.r + 0.7152 * scene.g + 0.0722 * scene.b;
        glm::dvec3 display(0.0);
        if (y_in > 0.0)
        {
          const double p = std::pow(y_in, 1.3);
          // k is chosen so that y_in = 0.18 gives exactly 0.12.
          const double k = std::pow(0.18, 1.3) * (1.0 / 0.12 - 1.0);
          const double y_out = p / (p + k);
          display = scene * (y_out / y_in);
          // Cubing y_out desaturates only bright values noticeably; y_out = 0.5 mixes 12.5% of the
          // way to grey.
          const double white = y_out * y_out * y_out;
          display = glm::mix(display, glm::dvec3(y_out), white);
          // Channels still above 1 go to white at the same luminance.
          const double largest = std::max({display.r, display.g, display.b});
          if (largest > 1.0)
          {
            // Solves largest + a · (y_out - largest) = 1, which is the mix that brings the largest
            // channel down to 1.
            const double amount = std::min((largest - 1.0) / std::max(largest - y_out, 1e-9), 1.0);
            display = glm::mix(display, glm::dvec3(y_out), amount);
          }
        }
        float* out = &lut[((size_t(z) * n + y) * n + x) * 4];
        for (int k = 0; k < 3; ++k)
          out[k] = float(std::clamp(display[k], 0.0, 1.0));
        // Alpha is always 1; mapface reads only RGB.
        out[3] = 1.0f;
      }
}
} // namespace Lumbra::Renderer::Tonemapping
