// lumbra-tonemap-data: writes the tonemapper data the engine loads at start-up, made from the
// engine's own curves (renderer/src/tonemapping.h): the AgX-style curve file
// "AgX_Default_Contrast.spi1d" (a header, then 4096 non-decreasing values in [0, 1] between the
// lines "{" and "}") and the 48^3 LUT "tony_mc_mapface_f32.dds" (DX10 header, one level,
// R32G32B32A32_FLOAT), and the sample's look "meadow.cube" (a 33^3 grading cube: warm highlights,
// a touch of lift and saturation, made with the engine's grading). The output is the same bytes
// on every run. Problems go to standard error;
// the exit code is 0 on success, 1 when a file could not be written and 2 for a command line it
// does not understand.
#include "core/platform/files.h"
#include "renderer/src/color_grading.h"
#include "renderer/src/dds_reader.h"
#include "renderer/src/tonemapping.h"

#include <glm/glm.hpp>

#include <cstdio>
#include <string>

namespace
{
using namespace Lumbra;

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_text =
    "Usage:\n"
    "  lumbra-tonemap-data OUTPUT_FOLDER\n"
    "  lumbra-tonemap-data --help\n"
    "\n"
    "Writes OUTPUT_FOLDER/AgX_Default_Contrast.spi1d (4096 curve values) and\n"
    "OUTPUT_FOLDER/tony_mc_mapface_f32.dds (48x48x48 R32G32B32A32_FLOAT volume, DX10 header)\n"
    "and the sample's look OUTPUT_FOLDER/meadow.cube (33^3 grading cube), creating the folder\n"
    "when missing. Each file is written to a temporary beside it and renamed\n"
    "into place. For the sample: lumbra-tonemap-data data/sample/base/media/post_processing\n"
    "\n"
    "Exit codes: 0 success, 1 a file could not be written, 2 the command line was not understood.\n";

int usage_error(const std::string& message)
{
  std::fprintf(stderr, "lumbra-tonemap-data: %s\n\n%s", message.c_str(), usage_text);
  return exit_usage;
}

std::string curve_text()
{
  Core::Array<float> curve;
  Renderer::Tonemapping::make_agx_curve(curve);
  std::string text = "Version 1\nFrom -12.47393 4.026069\nLength 4096\nComponents 1\n{\n";
  char line[48];
  for (float value : curve)
  {
    const int length = std::snprintf(line, sizeof(line), "%.9g\n", double(value));
    text.append(line, size_t(length));
  }
  text += "}\n";
  return text;
}

// The sample's warm afternoon look: the identity graded with a little warmth in the lift and the
// gain and a touch more saturation.
std::string look_cube_text()
{
  Renderer::ColorGrading::CubeLut cube;
  Renderer::ColorGrading::make_identity_cube(cube);
  Renderer::ColorGrading::GradingParameters look;
  look.lift = glm::vec3(0.015f, 0.008f, -0.01f);
  look.gain = glm::vec3(0.06f, 0.02f, -0.06f);
  look.saturation = 0.12f;
  for (glm::vec3& value : cube.values)
    value = glm::clamp(Renderer::ColorGrading::apply_grading(value, look), glm::vec3(0.0f), glm::vec3(1.0f));
  return Renderer::ColorGrading::format_cube(cube, "meadow.cube");
}

bool write(const std::string& path, const void* bytes, size_t size)
{
  if (Core::Platform::create_parent_folder(path) && Core::Platform::write_file_atomically(path, bytes, size))
    return true;
  std::fprintf(stderr, "lumbra-tonemap-data: could not write '%s'.\n", path.c_str());
  return false;
}
} // namespace

int main(int argc, char** argv)
{
  std::string folder;
  for (int i = 1; i < argc; ++i)
  {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h")
    {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (argument.size() > 1 && argument[0] == '-')
      return usage_error("unknown option '" + argument + "'.");
    if (argument.empty())
      return usage_error("the output folder is an empty name.");
    if (!folder.empty())
      return usage_error("only one output folder can be given, '" + argument + "' is a second.");
    folder = argument;
  }
  if (folder.empty())
    return usage_error("no output folder given.");
  if (folder.back() != '/')
    folder += '/';

  const std::string curve = curve_text();
  if (!write(folder + "AgX_Default_Contrast.spi1d", curve.data(), curve.size()))
    return exit_failed;

  Core::Array<float> lut;
  Renderer::Tonemapping::make_mapface_lut(lut);
  Renderer::DdsWriteDescription description;
  description.format = VK_FORMAT_R32G32B32A32_SFLOAT;
  description.width = description.height = description.depth = Renderer::Tonemapping::mapface_lut_size;
  description.force_dx10 = true;
  Core::Array<u8> file;
  if (!Renderer::write_dds(description, lut.data(), lut.size() * sizeof(float), file))
  {
    std::fprintf(stderr,
                 "lumbra-tonemap-data: the DDS writer refused the 48x48x48 R32G32B32A32_FLOAT volume.\n");
    return exit_failed;
  }
  if (!write(folder + "tony_mc_mapface_f32.dds", file.data(), file.size()))
    return exit_failed;
  const std::string look = look_cube_text();
  if (!write(folder + "meadow.cube", look.data(), look.size()))
    return exit_failed;
  std::fprintf(stdout,
               "Wrote '%sAgX_Default_Contrast.spi1d', '%stony_mc_mapface_f32.dds' and '%smeadow.cube'.\n",
               folder.c_str(), folder.c_str(), folder.c_str());
  return 0;
}
