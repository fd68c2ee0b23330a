// The `lumbra-noisegen` tool as a user runs it: its curl-noise field reads back through the
// engine's DDS reader as a 3D R8G8B8A8_SNORM texture, uses the signed range, has (nearly) no
// divergence, tiles, comes out the same every time (the sample's copy included) and refuses bad
// command lines with a message.
#include "core/memory.h"
#include "renderer/src/dds_reader.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace Lumbra::Test
{
namespace
{
// The tools are built into one folder, the one lumbra-pack is in.
std::string noisegen_executable()
{
  return std::filesystem::path(LUMBRA_PACK_EXECUTABLE).parent_path() / "lumbra-noisegen";
}

int run_noisegen(const std::string& arguments, const TempFolder& folder, std::string& output)
{
  const std::string output_file = folder.file("noisegen-output.txt");
  const std::string command =
      "'" + noisegen_executable() + "' " + arguments + " </dev/null >'" + output_file + "' 2>&1";
  const int status = std::system(command.c_str());
  output = read_file(output_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The texels of a field file, checked to be an N^3 R8G8B8A8_SNORM volume.
struct Field
{
  std::string bytes;
  u32 size = 0;
  const int8_t* texels = nullptr;

  int8_t at(i32 x, i32 y, i32 z, u32 c) const
  {
    const i32 n = i32(size);
    x = (x % n + n) % n;
    y = (y % n + n) % n;
    z = (z % n + n) % n;
    return texels[((size_t(z) * size + size_t(y)) * size + size_t(x)) * 4 + c];
  }
};

void load_field(const std::string& path, u32 size, Field& field)
{
  field.bytes = read_file(path);
  Renderer::TextureDescription texture;
  const char* reason = nullptr;
  ASSERT_TRUE(Renderer::read_dds(field.bytes.data(), field.bytes.size(), texture, &reason)) << reason;
  EXPECT_EQ(texture.target, Renderer::TextureTarget::Texture3D);
  EXPECT_EQ(texture.format, VK_FORMAT_R8G8B8A8_SNORM);
  EXPECT_EQ(texture.width, size);
  EXPECT_EQ(texture.height, size);
  EXPECT_EQ(texture.depth, size);
  EXPECT_EQ(texture.mip_levels, 1u);
  ASSERT_EQ(texture.data_size, u64(size) * size * size * 4);
  // A DX10 header: "DX10" as the FourCC.
  EXPECT_EQ(field.bytes.substr(84, 4), "DX10");
  field.size = size;
  field.texels = reinterpret_cast<const int8_t*>(field.bytes.data() + texture.data_offset);
}

// Mean absolute difference of xyz between texels `offset` apart along `axis`, over the pairs
// whose first texel sits at coordinate `from` on that axis (all of them when `from` is negative).
double mean_step(const Field& field, u32 axis, i32 offset, i32 from)
{
  double sum = 0.0;
  u32 count = 0;
  const i32 n = i32(field.size);
  for (i32 a = 0; a < n; ++a)
    for (i32 b = 0; b < n; ++b)
      for (i32 c = 0; c < n; ++c)
      {
        i32 p[3] = {a, b, c};
        if (from >= 0 && p[axis] != from)
          continue;
        if (from < 0 && p[axis] + offset >= n) // interior pairs only
          continue;
        i32 q[3] = {a, b, c};
        q[axis] += offset;
        for (u32 k = 0; k < 3; ++k)
          sum += std::abs(field.at(p[0], p[1], p[2], k) - field.at(q[0], q[1], q[2], k));
        ++count;
      }
  return count ? sum / count : 0.0;
}

TEST(NoisegenTool, WritesATileableDivergenceFreeSignedVolumeTheSameEveryTime)
{
  TempFolder folder;
  std::string output;
  ASSERT_EQ(run_noisegen("'" + folder.file("a/curl.dds") + "'", folder, output), 0) << output;
  ASSERT_EQ(run_noisegen("'" + folder.file("b.dds") + "' --size 32", folder, output), 0) << output;
  Field field;
  ASSERT_NO_FATAL_FAILURE(load_field(folder.file("a/curl.dds"), 32, field));
  EXPECT_EQ(field.bytes.size(), 148u + 32u * 32u * 32u * 4u); // DDS and DX10 headers, then the texels
  EXPECT_EQ(read_file(folder.file("b.dds")), field.bytes);
  // The sample's field is this output: the regeneration command reproduces it.
  EXPECT_EQ(read_file(std::string(LUMBRA_SAMPLE_DATA_DIR) + "/base/media/images/perlin_curl_3d_1.dds"),
            field.bytes);

  // xyz use both signs up to the ends of the range; w (the magnitude) is never negative.
  i32 low[4] = {127, 127, 127, 127}, high[4] = {-128, -128, -128, -128};
  for (u32 t = 0; t < 32u * 32u * 32u; ++t)
    for (u32 c = 0; c < 4; ++c)
    {
      low[c] = std::min<i32>(low[c], field.texels[t * 4 + c]);
      high[c] = std::max<i32>(high[c], field.texels[t * 4 + c]);
    }
  EXPECT_EQ(std::max({-low[0], -low[1], -low[2], high[0], high[1], high[2]}), 127);
  for (u32 c = 0; c < 3; ++c)
  {
    EXPECT_LT(low[c], -48) << "component " << c;
    EXPECT_GT(high[c], 48) << "component " << c;
  }
  EXPECT_GE(low[3], 0);
  EXPECT_EQ(high[3], 127);

  for (u32 axis = 0; axis < 3; ++axis)
  {
    // Across the seam (texel 31 to texel 0) the field changes as little as between neighbours
    // inside; half a tile apart it is unrelated.
    const double inside = mean_step(field, axis, 1, -1);
    EXPECT_LT(mean_step(field, axis, 1, 31), 1.5 * inside) << "axis " << axis;
    EXPECT_GT(mean_step(field, axis, 16, -1), 2.0 * inside) << "axis " << axis;
  }

  // Central differences: the divergence is small next to the field's own rate of change.
  double divergence = 0.0, change = 0.0;
  for (i32 z = 0; z < 32; ++z)
    for (i32 y = 0; y < 32; ++y)
      for (i32 x = 0; x < 32; ++x)
      {
        const double dx = field.at(x + 1, y, z, 0) - field.at(x - 1, y, z, 0);
        const double dy = field.at(x, y + 1, z, 1) - field.at(x, y - 1, z, 1);
        const double dz = field.at(x, y, z + 1, 2) - field.at(x, y, z - 1, 2);
        divergence += std::abs(dx + dy + dz);
        change += std::abs(dx) + std::abs(dy) + std::abs(dz);
      }
  EXPECT_LT(divergence, 0.25 * change);
}

TEST(NoisegenTool, TheSizeAndSeedChooseTheField)
{
  TempFolder folder;
  std::string output;
  ASSERT_EQ(run_noisegen("'" + folder.file("small.dds") + "' --size 8", folder, output), 0) << output;
  Field small;
  ASSERT_NO_FATAL_FAILURE(load_field(folder.file("small.dds"), 8, small));
  ASSERT_EQ(run_noisegen("'" + folder.file("one.dds") + "' --seed 1", folder, output), 0) << output;
  ASSERT_EQ(run_noisegen("'" + folder.file("two.dds") + "' --seed 2", folder, output), 0) << output;
  EXPECT_NE(read_file(folder.file("one.dds")), read_file(folder.file("two.dds")));
}

TEST(NoisegenTool, BadArgumentsFailWithAMessage)
{
  TempFolder folder;
  write_file(folder.file("occupied"), "a file where a folder should be");
  const std::string out = "'" + folder.file("out.dds") + "'";
  const struct
  {
    std::string arguments;
    int exit_code;
  } cases[] = {
      {"", 2},
      {"--size", 2},
      {out + " --size", 2},
      {out + " --size 3", 2},
      {out + " --size 257", 2},
      {out + " --size twelve", 2},
      {out + " --size -8", 2},
      {out + " --seed 1x", 2},
      {out + " --frobnicate", 2},
      {out + " '" + folder.file("second.dds") + "'", 2},
      {"'" + folder.file("occupied/out.dds") + "'", 1},
  };
  for (const auto& c : cases)
  {
    std::string output;
    EXPECT_EQ(run_noisegen(c.arguments, folder, output), c.exit_code) << c.arguments << "\n" << output;
    EXPECT_NE(output.find("lumbra-noisegen: "), std::string::npos) << c.arguments << "\n" << output;
  }
  EXPECT_FALSE(file_exists(folder.file("out.dds")));
}
} // namespace
} // namespace Lumbra::Test
