// The `lumbra-tonemap-data` tool as a user runs it: its curve and LUT read back through the
// engine's readers with the expected header, shape and range, come out the same every time (the
// sample's copies included), and bad command lines fail with a message.
#include "core/memory.h"
#include "renderer/src/color_grading.h"
#include "renderer/src/dds_reader.h"
#include "renderer/src/tonemapping.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace Lumbra::Test
{
namespace
{
namespace Tm = Renderer::Tonemapping;

std::string tool_executable()
{
  return std::filesystem::path(LUMBRA_PACK_EXECUTABLE).parent_path() / "lumbra-tonemap-data";
}

int run_tool(const std::string& arguments, const TempFolder& folder, std::string& output)
{
  const std::string output_file = folder.file("tool-output.txt");
  const std::string command =
      "'" + tool_executable() + "' " + arguments + " </dev/null >'" + output_file + "' 2>&1";
  const int status = std::system(command.c_str());
  output = read_file(output_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TonemapDataTool, WritesTheCurveAndTheLutTheEngineReadsTheSameEveryTime)
{
  TempFolder folder;
  std::string output;
  ASSERT_EQ(run_tool("'" + folder.file("a/b") + "'", folder, output), 0) << output;
  ASSERT_EQ(run_tool("'" + folder.file("c/") + "'", folder, output), 0) << output;

  const std::string curve_text = read_file(folder.file("a/b/AgX_Default_Contrast.spi1d"));
  const std::string header = "Version 1\nFrom -12.47393 4.026069\nLength 4096\nComponents 1\n{\n0\n";
  EXPECT_EQ(curve_text.substr(0, header.size()), header);
  EXPECT_EQ(curve_text.substr(curve_text.size() - 5), "\n1\n}\n");
  Core::Array<float> curve;
  const char* reason = nullptr;
  ASSERT_TRUE(Tm::parse_agx_curve(curve_text.data(), curve_text.size(), curve, &reason)) << reason;
  ASSERT_EQ(curve.size(), 4096u);
  for (u32 i = 0; i < 4096; ++i)
  {
    EXPECT_TRUE(curve[i] >= 0.0f && curve[i] <= 1.0f) << i;
    if (i > 0)
    {
      EXPECT_GE(curve[i], curve[i - 1]) << i;
    }
  }

  const std::string lut_bytes = read_file(folder.file("a/b/tony_mc_mapface_f32.dds"));
  EXPECT_EQ(lut_bytes.size(), 148u + 48u * 48u * 48u * 16u); // DDS and DX10 headers, then the texels
  Renderer::TextureDescription texture;
  ASSERT_TRUE(Renderer::read_dds(lut_bytes.data(), lut_bytes.size(), texture, &reason)) << reason;
  EXPECT_EQ(texture.target, Renderer::TextureTarget::Texture3D);
  EXPECT_EQ(texture.format, VK_FORMAT_R32G32B32A32_SFLOAT);
  EXPECT_EQ(texture.mip_levels, 1u);
  Core::Array<float> lut;
  ASSERT_TRUE(Tm::parse_mapface_lut(lut_bytes.data(), lut_bytes.size(), lut, &reason)) << reason;
  for (size_t i = 0; i < lut.size(); ++i)
    ASSERT_TRUE(lut[i] >= 0.0f && lut[i] <= 1.0f) << i;
  EXPECT_EQ(lut[0], 0.0f);               // black stays black
  EXPECT_GT(lut[lut.size() - 4], 0.95f); // the brightest white is white
  EXPECT_EQ(lut[3], 1.0f);               // alpha

  // The same bytes every run, and the sample's files are this output.
  EXPECT_EQ(read_file(folder.file("c/AgX_Default_Contrast.spi1d")), curve_text);
  EXPECT_EQ(read_file(folder.file("c/tony_mc_mapface_f32.dds")), lut_bytes);
  const std::string sample = std::string(LUMBRA_SAMPLE_DATA_DIR) + "/base/media/post_processing/";
  EXPECT_EQ(read_file(sample + "AgX_Default_Contrast.spi1d"), curve_text);
  EXPECT_EQ(read_file(sample + "tony_mc_mapface_f32.dds"), lut_bytes);

  // The sample's look: a valid cube that is not the identity, the same every run.
  const std::string look = read_file(folder.file("a/b/meadow.cube"));
  Renderer::ColorGrading::CubeLut cube;
  ASSERT_TRUE(Renderer::ColorGrading::parse_cube(look.data(), look.size(), cube, &reason)) << reason;
  Renderer::ColorGrading::CubeLut identity;
  Renderer::ColorGrading::make_identity_cube(identity);
  EXPECT_NE(cube.values, identity.values);
  EXPECT_EQ(read_file(folder.file("c/meadow.cube")), look);
  EXPECT_EQ(read_file(sample + "meadow.cube"), look);
}

TEST(TonemapDataTool, BadArgumentsFailWithAMessage)
{
  TempFolder folder;
  write_file(folder.file("occupied"), "a file where a folder should be");
  const struct
  {
    std::string arguments;
    int exit_code;
  } cases[] = {
      {"", 2},
      {"''", 2},
      {"--frobnicate", 2},
      {"'" + folder.file("one") + "' '" + folder.file("two") + "'", 2},
      {"'" + folder.file("occupied") + "'", 1},
      {"'" + folder.file("occupied/below") + "'", 1},
  };
  for (const auto& c : cases)
  {
    std::string output;
    EXPECT_EQ(run_tool(c.arguments, folder, output), c.exit_code) << c.arguments << "\n" << output;
    EXPECT_NE(output.find("lumbra-tonemap-data: "), std::string::npos) << c.arguments << "\n" << output;
  }
  EXPECT_FALSE(file_exists(folder.file("one/AgX_Default_Contrast.spi1d")));
}
} // namespace
} // namespace Lumbra::Test
