// Colour grading on the CPU: ".cube" LUT files (reading, writing, the six files written at
// start-up when missing), the grading of one colour (lift, gamma, gain with their masters,
// saturation) and the 33^3 grading LUT built from a cube file, the grading parameters and the
// tonemapper, one job per blue slice on the main pool, ready for the 3D image
// "ColorGradingLut_<name>" (16-bit unsigned normalised RGBA).
//
// Cube files: "TITLE \"<path>\"", "LUT_3D_SIZE 33", then 33^3 lines "r g b" for the inputs
// (i / 32, j / 32, k / 32) with blue k outermost and red i innermost. The display-transform cube
// files take the encoded input c = x / (x + 1) of a scene value x per channel, so their 33 steps
// cover every scene value; neutral.cube is the identity.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <glm/vec3.hpp>

#include <string>

namespace Lumbra::Renderer::ColorGrading
{
constexpr u32 cube_size = 33;
constexpr u32 cube_entries = cube_size * cube_size * cube_size;
constexpr const char* cube_folder = "media/post_processing/";

// The grading properties of a post effect. All zero is neutral: lift adds, gamma and gain scale
// around 1 (gamma 0.5 is an exponent of 1 / 1.5), saturation 0 keeps it.
struct GradingParameters
{
  glm::vec3 lift{0.0f};
  glm::vec3 gamma{0.0f};
  glm::vec3 gain{0.0f};
  float lift_master = 0.0f;
  float gamma_master = 0.0f;
  float gain_master = 0.0f;
  float saturation = 0.0f;
  u32 style = 0;      // 3: grade after the tonemapper instead of before it
  u32 tonemapper = 0; // Tonemapping::Tonemapper
};
constexpr u32 style_after_tonemapper = 3;

// What the display contributes: the `brightness` setting (exposure steps before the tonemapper)
// and, in HDR mode 2, the PQ output for a display of `peak_nits`.
struct DisplayParameters
{
  float brightness = 0.0f;
  bool hdr_pq = false;
  float peak_nits = 300.0f;
};
// The settings `brightness` and `hdr_peak_brightness` and whether the swapchain is in HDR mode 2.
DisplayParameters current_display_parameters();

// 33^3 entries, blue outermost, red innermost.
struct CubeLut
{
  Core::Array<glm::vec3> values;
};

void make_identity_cube(CubeLut& cube);
// The cube of a tonemapper's display transform (input c = x / (x + 1) per channel).
void make_display_cube(u32 tonemapper, CubeLut& cube);
// Parses a cube file's text. The size must be 33 and at least 33^3 rows of three finite numbers
// must follow; lines starting with '#' and the keywords TITLE, DOMAIN_MIN and DOMAIN_MAX are
// skipped. False with `reason` set (a static sentence) otherwise; `cube` is then left as it was.
bool parse_cube(const char* text, size_t size, CubeLut& cube, const char** reason);
// The file's text, with `title` as the path in its TITLE line.
std::string format_cube(const CubeLut& cube, const char* title);
// Writes the cube atomically, creating the folder. False (warned) on failure.
bool write_cube_file(const std::string& path, const CubeLut& cube);
// Reads "media/post_processing/<name>.cube" through the data sources; a missing or bad file is
// warned about and gives the identity. Returns whether the file was used.
bool load_cube(const char* name, CubeLut& cube);

// Start-up, once the data sources are loaded and with the data folder as the working directory:
// logs "Initializing Color Grading...", loads the tonemapper data (Tonemapping::load_data) and
// writes the missing cube files. Returns how many cube files were written.
u32 init();

// Writes each of the engine's cube files that does not exist below `data_folder` ("" is the
// working directory): utilities/display_lut_*.cube and base/media/post_processing/neutral.cube.
// Returns how many were written. A display transform whose tonemapper data is not loaded
// (Tonemapping::load_data) is skipped with a warning, so a later start writes it.
u32 write_missing_cube_files(const std::string& data_folder = "");

// The LUT's coordinates and cube values are encoded scene values c = x / (x + 1) per channel (the
// grading step looks the frame up at x / (x + 1)); this gives x back, c = 1 standing for 9999.
glm::vec3 decode_lut_value(glm::vec3 c);
// Trilinear lookup of the cube at `input` (each channel clamped to [0, 1]).
glm::vec3 sample_cube(const CubeLut& cube, glm::vec3 input);
// Lift, gamma, gain with their masters, then saturation.
glm::vec3 apply_grading(glm::vec3 color, const GradingParameters& parameters);
// One texel of the grading LUT before quantisation: sample, decode to the scene value, grade
// (unless style 3), brightness, tonemapper (or the HDR path), grade (style 3), clamp to [0, 1].
glm::vec3 grade_texel(const CubeLut& cube, glm::vec3 input, const GradingParameters& parameters,
                      const DisplayParameters& display);

// 33^3 texels of four u16 (RGBA, alpha 65535), red fastest then green then blue; one job per blue
// slice on the main pool (runs on the calling thread when the pool is not running).
void build_grading_lut(const CubeLut& cube, const GradingParameters& parameters,
                       const DisplayParameters& display, Core::Array<u16>& texels);

// Creates (once) the sampled 3D image "ColorGradingLut_<name>" (33^3, R16G16B16A16 unorm) and
// queues the copy of `texels` into it for the next frame start. Needs the image and buffer
// managers. Returns the image, or an invalid handle (warned) when it could not be created.
Core::Ref upload_grading_lut(Core::Name name, const Core::Array<u16>& texels);
// Releases the images and upload buffers made by upload_grading_lut.
void release_grading_luts();
} // namespace Lumbra::Renderer::ColorGrading
