// The tonemappers as the grading LUT uses them: known values, monotonic grey ramps and the [0, 1]
// range for values 0 to 8 with the sample's tonemapper data, the PQ encoding, and what happens
// when the data files are missing or damaged (tonemapper 0 with a warning).
#include "core/file_system.h"
#include "renderer/src/dds_reader.h"
#include "renderer/src/tonemapping.h"
#include "tests/test_support.h"

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
namespace Tm = Renderer::Tonemapping;

// This path is relative to the temporary working directory, and it is also appended to
// LUMBRA_SAMPLE_DATA_DIR to find the sample files.
const std::string data_folder = "base/media/post_processing/";

// A data-source folder as the working directory, with the sample's tonemapper data or without.
struct TonemapData
{
  // The directory member is initialised from folder.path(). This works because folder is declared
  // first and so is constructed first.
  explicit TonemapData(bool with_sample_files) : directory(folder.path())
  {
    std::filesystem::create_directories(folder.file(data_folder));
    Core::load_data_package("base");
    if (with_sample_files)
      for (const char* name : {"AgX_Default_Contrast.spi1d", "tony_mc_mapface_f32.dds"})
        std::filesystem::copy_file(std::string(LUMBRA_SAMPLE_DATA_DIR) + "/" + data_folder + name,
                                   folder.file(data_folder + name));
  }
  // The destructor body runs before the members are destroyed, so the data is unloaded before the
  // working directory is restored and the folder removed. Each case therefore starts with no data
  // loaded.
  ~TonemapData() { Tm::unload_data(); }
  TempFolder folder;
  ScopedWorkingDirectory directory;
};

glm::vec3 grey(float value)
{
  return glm::vec3(value);
}

TEST(Tonemapping, EveryTonemapperIsMonotonicAndStaysInRangeWithTheSampleData)
{
  TonemapData data(true);
  ASSERT_TRUE(Tm::load_data());
  // With both files loaded, every tonemapper is its own effective tonemapper. Black may come out
  // slightly above zero, within 2e-3.
  for (u32 tonemapper = 0; tonemapper < Tm::Tonemapper::count; ++tonemapper)
  {
    EXPECT_EQ(Tm::effective_tonemapper(tonemapper), tonemapper);
    glm::vec3 previous = Tm::tonemap(tonemapper, grey(0.0f));
    EXPECT_LT(previous.g, 2e-3f) << "black, tonemapper " << tonemapper;
    // x runs from 1e-4 to about 1.7e4 over 86 steps, each a quarter larger than the last, reaching
    // far below and far above the range 0 to 8.
    for (float x = 1e-4f; x < 2e4f; x *= 1.25f)
    {
      // A grey, a warm colour and a blue-heavy colour at the same scale must all stay in [0, 1] in
      // every channel.
      for (const glm::vec3 colour :
           {grey(x), glm::vec3(x, 0.3f * x, 0.05f * x), glm::vec3(0.1f * x, 0.2f * x, x)})
      {
        const glm::vec3 out = Tm::tonemap(tonemapper, colour);
        for (int k = 0; k < 3; ++k)
          EXPECT_TRUE(out[k] >= 0.0f && out[k] <= 1.0f) << "tonemapper " << tonemapper << " x " << x;
      }
      const glm::vec3 out = Tm::tonemap(tonemapper, grey(x));
      // Grey must never get darker as x grows, allowing 1e-5 for rounding.
      EXPECT_GE(out.g, previous.g - 1e-5f) << "tonemapper " << tonemapper << " x " << x;
      // Grey stays grey (the LUT's trilinear lookup a little less exactly).
      EXPECT_NEAR(out.r, out.g, 5e-3f) << "tonemapper " << tonemapper << " x " << x;
      EXPECT_NEAR(out.b, out.g, 5e-3f) << "tonemapper " << tonemapper << " x " << x;
      previous = out;
    }
    EXPECT_GT(previous.g, 0.9f) << "a very bright grey is near white, tonemapper " << tonemapper;
    // Hostile values never leave the range.
    for (const float bad : {-5.0f, NAN, INFINITY, -INFINITY})
    {
      // Only the red channel is bad, so a negative, NaN and the two infinities are each checked
      // next to ordinary green and blue.
      const glm::vec3 out = Tm::tonemap(tonemapper, glm::vec3(bad, 0.5f, 1.0f));
      for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(out[k] >= 0.0f && out[k] <= 1.0f) << "tonemapper " << tonemapper << " value " << bad;
    }
  }
  // Values without an operator are tonemapper 0.
  EXPECT_EQ(Tm::effective_tonemapper(9), 0u);
  // 1000 is far past Tonemapper::count, so it must give exactly tonemapper 0's result.
  EXPECT_EQ(Tm::tonemap(1000, grey(0.7f)), Tm::tonemap(0, grey(0.7f)));
}

TEST(Tonemapping, KnownValues)
{
  TonemapData data(true);
  ASSERT_TRUE(Tm::load_data());
  const struct
  {
    u32 tonemapper;
    float in;
    float out;
    float tolerance;
  } cases[] = {
      {0, 0.18f, 0.10f, 0.005f},               // ACES: mid grey to a tenth of the display's white
      {1, 0.18f, 0.10f, 0.005f},               //
      {2, 0.18f, 0.10f, 0.005f},               //
      {3, std::exp2(-12.47393f), 0.0f, 1e-5f}, // AgX: the ends of the encoding range
      {3, std::exp2(4.026069f), 1.0f, 1e-5f},  //
      {4, 0.0f, 0.0f, 1e-5f},                  //
      {5, 1.0f, 0.9216f / 1.3688f,
       1e-4f},                 // ACES fit: 0.6 (2.51 * 0.6 + 0.03) / (0.6 (2.43 * 0.6 + 0.59) + 0.14)
      {6, 11.2f, 1.0f, 1e-5f}, // Hable: white point
      {7, 1.0f, 0.5f, 1e-6f},  // Reinhard
      {7, 3.0f, 0.75f, 1e-6f}, //
      {8, 1.0f, 0.5f, 1e-6f},  // Reinhard-Jodie of grey is Reinhard
  };
  // Each case reads the green channel of a grey input. Reinhard's x / (1 + x) gives 1/2 and 3/4.
  // The AgX inputs are 2 raised to the ends of the From range that curve_file's header also
  // states.
  for (const auto& c : cases)
    EXPECT_NEAR(Tm::tonemap(c.tonemapper, grey(c.in)).g, c.out, c.tolerance)
        << "tonemapper " << c.tonemapper << " in " << c.in;

  // The blue-light fix, the difference between 1 and 2, leaves greys alone and moves warm colours
  // much less than saturated blue.
  auto difference = [](glm::vec3 colour)
  {
    // The largest per-channel gap between tonemappers 1 and 2 for one colour.
    const glm::vec3 d = glm::abs(Tm::tonemap(1, colour) - Tm::tonemap(2, colour));
    return std::max({d.r, d.g, d.b});
  };
  EXPECT_LT(difference(glm::vec3(0.5f)), 1e-4f);
  EXPECT_GT(difference(glm::vec3(0.02f, 0.02f, 0.6f)), 2.0f * difference(glm::vec3(0.6f, 0.1f, 0.02f)));
  // Reinhard-Jodie keeps more of a bright colour's saturation than per-channel Reinhard.
  const glm::vec3 red(4.0f, 0.5f, 0.1f);
  // The red-minus-blue spread measures saturation, so a larger spread after Reinhard-Jodie means
  // it kept more.
  const glm::vec3 jodie = Tm::tonemap(8, red), plain = Tm::tonemap(7, red);
  EXPECT_GT(jodie.r - jodie.b, plain.r - plain.b);
}

TEST(Tonemapping, PqEncodingAndTheHdrPath)
{
  const struct
  {
    float nits;
    float code;
  } cases[] = {{0.0f, 0.0f}, {100.0f, 0.5081f}, {1000.0f, 0.7518f}, {10000.0f, 1.0f}, {20000.0f, 1.0f}};
  // 0 nits encodes to 0 and 10000 nits to 1, and anything brighter is clamped to 1.
  for (const auto& c : cases)
    EXPECT_NEAR(Tm::pq_encode(c.nits), c.code, 1e-3f) << c.nits;
  // Decoding must undo encoding within a relative 1e-3, over 13 values from 0.01 to about 5314
  // nits, tripling each time.
  for (float nits = 0.01f; nits <= 10000.0f; nits *= 3.0f)
    EXPECT_NEAR(Tm::pq_decode(Tm::pq_encode(nits)), nits, nits * 1e-3f);

  for (const u32 tonemapper : {0u, 1u, 2u, 5u})
  {
    // previous starts below any code, so the first comparison always passes; x then doubles from
    // 1e-3 up to about 8389.
    float previous = -1.0f;
    for (float x = 1e-3f; x < 1e4f; x *= 2.0f)
    {
      // For a 1000-nit display the output is PQ-encoded, so it is bounded by the code for 1000
      // nits and must finish above the code for 900 nits.
      const glm::vec3 out = Tm::hdr_output(tonemapper, grey(x), 1000.0f);
      EXPECT_GE(out.g, previous) << tonemapper;
      EXPECT_LE(out.g, Tm::pq_encode(1000.0f) + 1e-5f) << "never above the display's peak";
      previous = out.g;
    }
    EXPECT_GT(previous, Tm::pq_encode(900.0f)) << "bright white reaches close to the peak";
  }
  // Values other than 1 and 2 use the ACES 1.3 transform.
  EXPECT_EQ(Tm::hdr_output(7, grey(0.5f), 600.0f), Tm::hdr_output(0, grey(0.5f), 600.0f));
  // Tonemappers 1 and 2 must differ on a bright, saturated blue.
  EXPECT_NE(Tm::hdr_output(1, glm::vec3(0.02f, 0.02f, 4.0f), 600.0f),
            Tm::hdr_output(2, glm::vec3(0.02f, 0.02f, 4.0f), 600.0f));
  // A brighter display shows mid grey at about the same level and highlights brighter.
  EXPECT_NEAR(Tm::tonemap_hdr(0, grey(0.18f), 1000.0f).g, Tm::tonemap_hdr(0, grey(0.18f), 400.0f).g, 0.02f);
  // Mid grey may differ by at most 0.02 between peaks of 400 and 1000 nits, while a grey of 50
  // must come out brighter on the 1000-nit display.
  EXPECT_GT(Tm::tonemap_hdr(0, grey(50.0f), 1000.0f).g, Tm::tonemap_hdr(0, grey(50.0f), 400.0f).g);
}

// The header always claims 4096 one-component values, but the body has `values` lines of `value`.
// This lets a test make the count or a number wrong on its own.
std::string curve_file(u32 values, const char* value = "0.5")
{
  std::string text = "Version 1\nFrom -12.47393 4.026069\nLength 4096\nComponents 1\n{\n";
  for (u32 i = 0; i < values; ++i)
    text += std::string(value) + "\n";
  return text + "}\n";
}

// Writes an all-zero DDS. Each damaged case below differs in exactly one property from 48 x 48 x
// 48, R32G32B32A32 float, one mip and a DX10 header.
std::string lut_file(VkFormat format, u32 width, u32 height, u32 depth, u32 mips, bool dx10)
{
  Renderer::DdsWriteDescription description;
  description.format = format;
  description.width = width;
  description.height = height;
  description.depth = depth;
  description.mip_levels = mips;
  description.force_dx10 = dx10;
  // The buffer is sized by dds_data_size so the texel data matches the header and only the chosen
  // property is wrong.
  std::vector<u8> texels(Renderer::dds_data_size(description), 0);
  Core::Array<u8> file;
  EXPECT_TRUE(Renderer::write_dds(description, texels.data(), texels.size(), file));
  return std::string(file.begin(), file.end());
}

TEST(Tonemapping, MissingOrDamagedDataGivesTonemapperZeroWithAWarning)
{
  const std::string good_curve =
      read_file(std::string(LUMBRA_SAMPLE_DATA_DIR) + "/" + data_folder + "AgX_Default_Contrast.spi1d");
  const std::string good_lut =
      read_file(std::string(LUMBRA_SAMPLE_DATA_DIR) + "/" + data_folder + "tony_mc_mapface_f32.dds");
  ASSERT_FALSE(good_curve.empty());
  ASSERT_FALSE(good_lut.empty());
  // A case whose text equals this one-byte marker gets no file at all.
  const std::string no_file = "\x01";
  // "no closing brace" drops the final "}\n" of a 4096-value file, and "truncated" keeps only the
  // first half of the sample LUT.
  const struct
  {
    const char* what;
    std::string curve; // "\x01": no file
    std::string lut;
    bool curve_ok, lut_ok;
  } cases[] = {
      {"both missing", no_file, no_file, false, false},
      {"4095 values", curve_file(4095), good_lut, false, true},
      {"5000 values", curve_file(5000), good_lut, false, true},
      {"a word among the values", curve_file(4096, "half"), good_lut, false, true},
      {"no opening brace", "Version 1\n0.5\n}\n", good_lut, false, true},
      {"no closing brace", curve_file(4096).substr(0, curve_file(4096).size() - 2), good_lut, false, true},
      {"32^3 volume", good_curve, lut_file(VK_FORMAT_R32G32B32A32_SFLOAT, 32, 32, 32, 1, true), true, false},
      {"half floats", good_curve, lut_file(VK_FORMAT_R16G16B16A16_SFLOAT, 48, 48, 48, 1, true), true, false},
      {"2D", good_curve, lut_file(VK_FORMAT_R32G32B32A32_SFLOAT, 48, 48, 1, 1, true), true, false},
      {"legacy header", good_curve, lut_file(VK_FORMAT_R32G32B32A32_SFLOAT, 48, 48, 48, 1, false), true,
       false},
      {"two mips", good_curve, lut_file(VK_FORMAT_R32G32B32A32_SFLOAT, 48, 48, 48, 2, true), true, false},
      {"truncated", good_curve, good_lut.substr(0, good_lut.size() / 2), true, false},
  };
  for (const auto& c : cases)
  {
    // Each case gets a fresh folder without sample files, and its destructor unloads the data, so
    // nothing carries over from the previous case.
    TonemapData data(false);
    if (c.curve != no_file)
    {
      ASSERT_TRUE(write_file(data.folder.file(data_folder + "AgX_Default_Contrast.spi1d"), c.curve));
    }
    if (c.lut != no_file)
    {
      ASSERT_TRUE(write_file(data.folder.file(data_folder + "tony_mc_mapface_f32.dds"), c.lut));
    }
    LogMark mark;
    // load_data succeeds only when both files are good, and only a bad file is named in a warning.
    EXPECT_EQ(Tm::load_data(), c.curve_ok && c.lut_ok) << c.what;
    EXPECT_EQ(mark.warned("AgX curve"), !c.curve_ok) << c.what << "\n" << mark.joined_warnings();
    EXPECT_EQ(mark.warned("tony_mc_mapface LUT"), !c.lut_ok) << c.what << "\n" << mark.joined_warnings();
    // Tonemapper 3 depends on the curve and tonemapper 4 on the LUT. Each falls back to 0 on its
    // own, as the colour checks below confirm.
    EXPECT_EQ(Tm::effective_tonemapper(3), c.curve_ok ? 3u : 0u) << c.what;
    EXPECT_EQ(Tm::effective_tonemapper(4), c.lut_ok ? 4u : 0u) << c.what;
    const glm::vec3 colour(2.0f, 0.4f, 0.1f);
    if (!c.curve_ok)
    {
      EXPECT_EQ(Tm::tonemap(3, colour), Tm::tonemap(0, colour)) << c.what;
    }
    if (!c.lut_ok)
    {
      EXPECT_EQ(Tm::tonemap(4, colour), Tm::tonemap(0, colour)) << c.what;
    }
  }
}
} // namespace
} // namespace Lumbra::Test
