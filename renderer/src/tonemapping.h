// Tonemapping on the CPU: the display operators the grading LUTs bake in (tonemapper values 0 to
// 8), their HDR form with the SMPTE ST 2084 (PQ) encoding, the tonemapper data loaded at start-up
// (the AgX-style curve "media/post_processing/AgX_Default_Contrast.spi1d" and the 48^3 LUT
// "media/post_processing/tony_mc_mapface_f32.dds"), and the generators of that data which
// lumbra-tonemap-data writes. The shaders follow these functions; they are the reference.
//
// Colours are linear Rec. 709 scene values in, linear display values out (SDR: [0, 1]).
#pragma once
#include "core/memory.h"
#include "core/types.h"

#include <glm/vec3.hpp>

namespace Lumbra::Renderer::Tonemapping
{
namespace Tonemapper
{
constexpr u32 aces_13 = 0;             // ACES 1.3 output transform with the reference gamut compression
constexpr u32 aces_10 = 1;             // ACES 1.0 output transform with the blue-light fix
constexpr u32 aces_10_no_blue_fix = 2; // ACES 1.0 output transform without it
constexpr u32 agx = 3;                 // log2 encoding, the 4096-entry curve, squared
constexpr u32 tony_mc_mapface = 4;     // x / (x + 1), then the 48^3 LUT
constexpr u32 aces_fitted = 5;         // rational fit of the ACES curve (x scaled by 0.6)
constexpr u32 hable = 6;               // Hable's filmic curve, normalised at its white point
constexpr u32 reinhard = 7;            // x / (x + 1) per channel
constexpr u32 reinhard_jodie = 8;      // per-channel Reinhard blended with luminance Reinhard
constexpr u32 count = 9;
} // namespace Tonemapper

// The AgX curve file's encoding range (log2 of scene value) and its length.
constexpr float agx_min_ev = -12.47393f;
constexpr float agx_max_ev = 4.026069f;
constexpr u32 agx_curve_length = 4096;
constexpr u32 mapface_lut_size = 48; // texels per axis of the tony_mc_mapface LUT

constexpr const char* agx_curve_path = "media/post_processing/AgX_Default_Contrast.spi1d";
constexpr const char* mapface_lut_path = "media/post_processing/tony_mc_mapface_f32.dds";

// Reads both data files through the data sources. A file that is missing or does not have the
// expected shape is warned about; its tonemapper then behaves as tonemapper 0. Returns true when
// both were loaded. Calling it again reloads.
bool load_data();
// Parses the curve file's text: the lines after the line "{" up to a line starting with "}" hold
// one value each. False (with `reason` set to a short sentence) unless exactly agx_curve_length
// finite values were found; `curve` is then left empty. Never writes past agx_curve_length values.
bool parse_agx_curve(const char* text, size_t size, Core::Array<float>& curve, const char** reason);
// Checks a DDS file image to be a one-level 48^3 R32G32B32A32_FLOAT volume and copies its texels
// (RGBA, red fastest). False with `reason` set otherwise; `lut` is then left empty.
bool parse_mapface_lut(const void* bytes, size_t size, Core::Array<float>& lut, const char** reason);
// Replaces the loaded data (empty arrays unload), for tools and tests.
void set_agx_curve(const Core::Array<float>& curve);
void set_mapface_lut(const Core::Array<float>& lut);
bool has_agx_curve();
bool has_mapface_lut();
// Drops both tables.
void unload_data();

// The tonemapper that runs for `tonemapper`: values without an operator and the data-driven ones
// whose data is not loaded give 0.
u32 effective_tonemapper(u32 tonemapper);

// SDR: scene-linear Rec. 709 in, display-linear Rec. 709 in [0, 1] out.
glm::vec3 tonemap(u32 tonemapper, glm::vec3 color);
// HDR (mode 2): the ACES transform for `tonemapper` (1 and 2 their ACES 1.0 form, any other value
// ACES 1.3) tuned for a display of `peak_nits`; returns display-linear Rec. 2020 in units of
// 100 nits, so 1 is 100 nits and peak_nits / 100 the brightest value.
glm::vec3 tonemap_hdr(u32 tonemapper, glm::vec3 color, float peak_nits);
// SMPTE ST 2084 encoding of absolute luminance in nits (clamped to [0, 10000]); 0..1 out.
float pq_encode(float nits);
float pq_decode(float code); // nits
// The whole HDR output path of one colour: tonemap_hdr, then PQ of each channel's luminance in nits.
glm::vec3 hdr_output(u32 tonemapper, glm::vec3 color, float peak_nits);

// Individual operators (per channel where that is what they are).
glm::vec3 aces_output(glm::vec3 color, bool gamut_compression, bool blue_fix);
glm::vec3 agx(glm::vec3 color);     // needs the curve; gives tonemapper 0's result without it
glm::vec3 mapface(glm::vec3 color); // needs the LUT; gives tonemapper 0's result without it
glm::vec3 aces_fitted(glm::vec3 color);
glm::vec3 hable(glm::vec3 color);
glm::vec3 reinhard(glm::vec3 color);
glm::vec3 reinhard_jodie(glm::vec3 color);
float luminance(glm::vec3 color); // Rec. 709 weights

// ---- The engine's own tonemapper data, written by lumbra-tonemap-data ----

// agx_curve_length values, non-decreasing in [0, 1]: the display value (before squaring) for each
// step of the log2 encoding.
void make_agx_curve(Core::Array<float>& curve);
// mapface_lut_size^3 RGBA texels (red fastest, alpha 1): the display value for the encoded input
// c = index / (size - 1) of each axis, with scene value c / (1 - c).
void make_mapface_lut(Core::Array<float>& lut);
} // namespace Lumbra::Renderer::Tonemapping
