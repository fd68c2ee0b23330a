// Colour grading on the CPU: cube files written and read back unchanged, hostile cube files
// refused (a neutral LUT instead), the engine's cube files written only when missing, and the
// 33^3 grading LUT: neutral.cube with neutral parameters adds nothing to the tonemapper, and the
// grading parameters do what they say.
#include "core/file_system.h"
#include "renderer/src/color_grading.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/tonemapping.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

namespace Lumbra::Test
{
namespace
{
namespace Cg = Renderer::ColorGrading;
namespace Tm = Renderer::Tonemapping;

// A data-source folder as the working directory.
struct GradingFolder
{
  // `folder` is declared before `directory`, so the temporary folder exists before `directory` is
  // built from its path. Swapping the two members would hand an unconstructed `TempFolder` to the
  // working-directory guard.
  GradingFolder() : directory(folder.path())
  {
    // Makes the media folder that the tests write cube files into, then loads the "base" data
    // package while the temporary folder is the working directory.
    std::filesystem::create_directories(folder.file("base/media/post_processing"));
    Core::load_data_package("base");
  }
  TempFolder folder;
  ScopedWorkingDirectory directory;
};

// Clamps to [0, 1], scales to 65535 and rounds to nearest. For example, 0.25 gives 16383.75, which
// rounds to 16384; 1.5 clamps to 65535; a negative value gives 0. This is the encoding the tests
// expect of every LUT channel.
u16 unorm16(float value)
{
  return u16(std::lround(std::clamp(value, 0.0f, 1.0f) * 65535.0f));
}

// Index of the first of the four u16 channels of grid point (r, g, b) in a 33^3 RGBA LUT, with red
// fastest, then green, then blue. For example, texel(1,0,0) is 4, texel(0,1,0) is 132 and
// texel(30,4,12) is ((12*33+4)*33+30)*4 = 52920.
size_t texel(u32 r, u32 g, u32 b)
{
  return ((size_t(b) * 33 + g) * 33 + r) * 4;
}

TEST(ColorGrading, CubeFilesRoundTripInTheirFormat)
{
  GradingFolder data;
  Cg::CubeLut written, read;
  Cg::make_display_cube(Tm::Tonemapper::aces_13, written);
  const std::string path = data.folder.file("utilities/display_test.cube");
  ASSERT_TRUE(Cg::write_cube_file(path, written));
  const std::string text = read_file(path);
  ASSERT_TRUE(Cg::parse_cube(text.data(), text.size(), read, nullptr));
  // The values must match exactly, not within a tolerance, so the text format must carry enough
  // digits for every float to survive the trip.
  EXPECT_EQ(read.values, written.values);

  // TITLE with the path, the size, then 33^3 rows with red innermost.
  Cg::CubeLut identity;
  Cg::make_identity_cube(identity);
  const std::string identity_text = Cg::format_cube(identity, "a/b.cube");
  // The identity's grid step is 1/32 = 0.03125. Its second row already steps red, which shows that
  // red is the innermost axis.
  const std::string start = "TITLE \"a/b.cube\"\nLUT_3D_SIZE 33\n0 0 0\n0.03125 0 0\n";
  EXPECT_EQ(identity_text.substr(0, start.size()), start);
  // One line each for TITLE and LUT_3D_SIZE, plus 33^3 = 35937 rows, gives 35939 newlines.
  EXPECT_EQ(size_t(std::count(identity_text.begin(), identity_text.end(), '\n')), 2u + 33u * 33u * 33u);
  // The row where red reaches 1 (r=32, g=0) is followed by red back at 0 with green one step up.
  // So green advances only after red wraps.
  EXPECT_NE(identity_text.find("\n1 0 0\n0 0.03125 0\n"), std::string::npos);
  // The last row is the (32,32,32) corner.
  EXPECT_EQ(identity_text.substr(identity_text.size() - 6), "1 1 1\n");
}

TEST(ColorGrading, HostileCubeFilesAreRefusedAndGiveANeutralLut)
{
  // Builds `count` copies of `row`, each ending in a newline.
  auto rows = [](size_t count, const std::string& row)
  {
    std::string text;
    for (size_t i = 0; i < count; ++i)
      text += row + "\n";
    return text;
  };
  // 33^3 = 35937 data rows make a complete cube. Most cases below have exactly one row that is bad
  // or missing.
  const size_t n = 33 * 33 * 33;
  const struct
  {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no size", rows(n, "0 0 0")},
      {"size 32", "LUT_3D_SIZE 32\n" + rows(32 * 32 * 32, "0 0 0")},
      {"size 65", "LUT_3D_SIZE 65\n" + rows(n, "0 0 0")},
      {"size not a number", "LUT_3D_SIZE big\n" + rows(n, "0 0 0")},
      {"one row short", "LUT_3D_SIZE 33\n" + rows(n - 1, "0 0 0")},
      {"nan", "LUT_3D_SIZE 33\nnan 0 0\n" + rows(n - 1, "0 0 0")},
      {"infinity", "LUT_3D_SIZE 33\n" + rows(n - 1, "0 0 0") + "0 inf 0\n"},
      {"overflow", "LUT_3D_SIZE 33\n1e999 0 0\n" + rows(n - 1, "0 0 0")},
      {"two numbers", "LUT_3D_SIZE 33\n0 0\n" + rows(n - 1, "0 0 0")},
      {"four numbers", "LUT_3D_SIZE 33\n0 0 0 0\n" + rows(n - 1, "0 0 0")},
      {"words", "LUT_3D_SIZE 33\nred green blue\n" + rows(n - 1, "0 0 0")},
      {"a very long row", "LUT_3D_SIZE 33\n" + std::string(100000, '1') + " 0 0\n" + rows(n - 1, "0 0 0")},
      {"NUL bytes", std::string("LUT_3D_SIZE 33\n0\0 0 0\n", 22) + rows(n - 1, "0 0 0")},
  };
  for (const auto& c : cases)
  {
    Cg::CubeLut cube;
    // Pre-filled with three sentinel entries, so a parser that starts filling `cube` before it
    // fails shows up as a size other than 3.
    cube.values.assign(3, glm::vec3(7.0f));
    const char* reason = nullptr;
    // Every case must be refused with a reason set, whatever the size line says. "size 32" has the
    // right row count for its own size and is still refused.
    EXPECT_FALSE(Cg::parse_cube(c.text.data(), c.text.size(), cube, &reason)) << c.what;
    EXPECT_NE(reason, nullptr) << c.what;
    EXPECT_EQ(cube.values.size(), 3u) << "left as it was: " << c.what;
  }

  // Through the data sources: a warning and the identity.
  GradingFolder data;
  // `cases[5]` is "one row short", written where `load_cube` looks for "broken".
  ASSERT_TRUE(write_file(data.folder.file("base/media/post_processing/broken.cube"), cases[5].text));
  Cg::CubeLut cube, identity;
  Cg::make_identity_cube(identity);
  LogMark mark;
  // Loading by name without the extension fails. It still fills `cube` with the identity and warns
  // with the file name.
  EXPECT_FALSE(Cg::load_cube("broken", cube));
  EXPECT_TRUE(mark.warned("broken.cube")) << mark.joined_warnings();
  EXPECT_EQ(cube.values, identity.values);
  // A name that climbs out of the data folder is refused, and the cube stays the identity.
  EXPECT_FALSE(Cg::load_cube("../escape", cube));
  EXPECT_EQ(cube.values, identity.values);
}

TEST(ColorGrading, TheEngineCubeFilesAreWrittenOnlyWhenMissing)
{
  GradingFolder data;
  // Without the tonemapper data the AgX and tony_mc_mapface display cubes wait for a later start.
  Tm::unload_data();
  LogMark mark;
  // The call is expected to return 4, while the two cubes that depend on tonemapper data are only
  // warned about and left unwritten.
  EXPECT_EQ(Cg::write_missing_cube_files(data.folder.path()), 4u);
  EXPECT_TRUE(mark.warned("display_lut_tony_mc_mapface.cube")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("display_lut_agx.cube")) << mark.joined_warnings();
  EXPECT_FALSE(file_exists(data.folder.file("utilities/display_lut_tony_mc_mapface.cube")));
  // A file of the user's own in the AgX cube's place. Neither `write_missing_cube_files` nor
  // `init` may overwrite it.
  ASSERT_TRUE(write_file(data.folder.file("utilities/display_lut_agx.cube"), "mine"));

  // init loads the sample's tonemapper data and writes what is missing, nothing else.
  for (const char* name : {"AgX_Default_Contrast.spi1d", "tony_mc_mapface_f32.dds"})
    std::filesystem::copy_file(std::string(LUMBRA_SAMPLE_DATA_DIR) + "/base/media/post_processing/" + name,
                               data.folder.file(std::string("base/media/post_processing/") + name));
  // Only the tony_mc_mapface cube is still missing, because the AgX file already exists as "mine".
  // So `init` writes exactly one.
  EXPECT_EQ(Cg::init(), 1u);
  // A second pass finds every file present and writes nothing.
  EXPECT_EQ(Cg::write_missing_cube_files(data.folder.path()), 0u);
  Tm::unload_data();
  EXPECT_EQ(read_file(data.folder.file("utilities/display_lut_agx.cube")), "mine");
  for (const char* name : {"display_lut_aces_13", "display_lut_aces_10", "display_lut_aces_10_no_blue_fix",
                           "display_lut_tony_mc_mapface"})
  {
    const std::string path = data.folder.file(std::string("utilities/") + name + ".cube");
    const std::string text = read_file(path);
    // The path the file was written under: below the folder given, or relative for init.
    const std::string title = text.substr(0, text.find('\n'));
    EXPECT_TRUE(title == "TITLE \"" + path + "\"" ||
                title == std::string("TITLE \"utilities/") + name + ".cube\"")
        << title;
    Cg::CubeLut cube;
    EXPECT_TRUE(Cg::parse_cube(text.data(), text.size(), cube, nullptr)) << name;
  }
  // The blue fix must change the cube's contents, or the two files would be identical.
  EXPECT_NE(read_file(data.folder.file("utilities/display_lut_aces_10.cube")),
            read_file(data.folder.file("utilities/display_lut_aces_10_no_blue_fix.cube")));

  // neutral.cube is the identity, read through the data sources.
  Cg::CubeLut neutral, identity;
  ASSERT_TRUE(Cg::load_cube("neutral", neutral));
  Cg::make_identity_cube(identity);
  EXPECT_EQ(neutral.values, identity.values);
  // The identity cube must return its input both at an off-grid point and at values on the cube's
  // edges, within 1e-6.
  for (const glm::vec3 input : {glm::vec3(0.3f, 0.71f, 0.05f), glm::vec3(1.0f, 0.5f, 0.0f)})
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(Cg::sample_cube(neutral, input)[k], input[k], 1e-6f);
}

TEST(ColorGrading, NeutralGradingLutIsTheTonemapperAlone)
{
  ScopedMainPool pool;
  GradingFolder data;
  // With an empty folder, the engine cubes are written relative to the working directory, which is
  // the temporary folder. This is what makes neutral.cube loadable on the next line.
  Cg::write_missing_cube_files("");
  Cg::CubeLut neutral;
  ASSERT_TRUE(Cg::load_cube("neutral", neutral));
  for (const u32 tonemapper : {Tm::Tonemapper::aces_13, Tm::Tonemapper::reinhard})
  {
    Cg::GradingParameters parameters;
    parameters.tonemapper = tonemapper;
    Core::Array<u16> texels;
    Cg::build_grading_lut(neutral, parameters, Cg::DisplayParameters{}, texels);
    ASSERT_EQ(texels.size(), 33u * 33u * 33u * 4u);
    for (u32 b = 0; b < 33; ++b)
      for (u32 g = 0; g < 33; ++g)
        for (u32 r = 0; r < 33; ++r)
        {
          // The grid index over 32 gives a LUT coordinate in [0, 1]. It is decoded to a scene
          // value and tonemapped. The comparison is exact, so the build must follow the same
          // arithmetic with neutral parameters.
          const glm::vec3 expected =
              Tm::tonemap(tonemapper, Cg::decode_lut_value(glm::vec3(r, g, b) / 32.0f));
          const u16* t = &texels[texel(r, g, b)];
          ASSERT_EQ(t[0], unorm16(expected.r)) << r << " " << g << " " << b;
          ASSERT_EQ(t[1], unorm16(expected.g)) << r << " " << g << " " << b;
          ASSERT_EQ(t[2], unorm16(expected.b)) << r << " " << g << " " << b;
          // Alpha is always fully opaque.
          ASSERT_EQ(t[3], 65535);
        }
  }
}

TEST(ColorGrading, GradingParametersShapeTheLut)
{
  ScopedMainPool pool;
  Cg::CubeLut neutral;
  Cg::make_identity_cube(neutral);
  Cg::GradingParameters reinhard;
  reinhard.tonemapper = Tm::Tonemapper::reinhard;
  Core::Array<u16> plain, graded;
  Cg::build_grading_lut(neutral, reinhard, {}, plain);

  // Saturation -1: every texel grey.
  Cg::GradingParameters grey = reinhard;
  grey.saturation = -1.0f;
  Cg::build_grading_lut(neutral, grey, {}, graded);
  // Texel (30,4,12) is a strongly unbalanced colour at offset 52920. Equal channels there can only
  // come from the desaturation.
  const size_t sample = texel(30, 4, 12);
  EXPECT_NEAR(graded[sample], graded[sample + 1], 1);
  EXPECT_NEAR(graded[sample + 1], graded[sample + 2], 1);

  // Brightness +1 doubles the scene value: texel 8 stands for 1/3, doubled 2/3, Reinhard 0.4.
  Cg::DisplayParameters bright;
  bright.brightness = 1.0f;
  Cg::build_grading_lut(neutral, reinhard, bright, graded);
  EXPECT_NEAR(graded[texel(8, 8, 8)], unorm16(0.4f), 2);
  // Reinhard maps x to x/(1+x). So 1/3 gives 0.25 without brightness, and 2/3 gives 0.4 with it.
  EXPECT_NEAR(plain[texel(8, 8, 8)], unorm16(0.25f), 2);

  // Gain and lift raise the image; the master value adds to every channel.
  const struct
  {
    const char* what;
    void (*set)(Cg::GradingParameters&);
  } raises[] = {
      {"gain", [](Cg::GradingParameters& p) { p.gain = glm::vec3(0.5f); }},
      {"gain master", [](Cg::GradingParameters& p) { p.gain_master = 0.5f; }},
      {"lift", [](Cg::GradingParameters& p) { p.lift = glm::vec3(0.2f); }},
      {"gamma", [](Cg::GradingParameters& p) { p.gamma_master = 0.5f; }},
  };
  for (const auto& c : raises)
  {
    Cg::GradingParameters parameters = reinhard;
    c.set(parameters);
    Cg::build_grading_lut(neutral, parameters, {}, graded);
    // At texel (10,10,10), each raise must add more than 100 u16 steps over the plain LUT.
    EXPECT_GT(graded[texel(10, 10, 10)], plain[texel(10, 10, 10)] + 100) << c.what;
  }

  // Style 3 grades after the tonemapper: a gain then scales the display value itself.
  Cg::GradingParameters after = reinhard;
  after.style = Cg::style_after_tonemapper;
  after.gain_master = -0.5f;
  Cg::build_grading_lut(neutral, after, {}, graded);
  EXPECT_NEAR(graded[texel(16, 16, 16)], unorm16(0.25f), 2); // Reinhard(1) = 0.5, halved
  Cg::GradingParameters before = after;
  before.style = 0;
  Cg::build_grading_lut(neutral, before, {}, graded);
  EXPECT_NEAR(graded[texel(16, 16, 16)], unorm16(1.0f / 3.0f), 2); // Reinhard(0.5)

  // HDR mode 2: PQ values.
  Cg::DisplayParameters hdr;
  hdr.hdr_pq = true;
  hdr.peak_nits = 1000.0f;
  Cg::build_grading_lut(neutral, reinhard, hdr, graded);
  // Texel 16 stands for the scene value 1.
  const glm::vec3 expected = Tm::hdr_output(Tm::Tonemapper::reinhard, glm::vec3(1.0f), 1000.0f);
  // The green channel must equal `hdr_output` of Reinhard at peak 1000 nits exactly, so the PQ
  // path shares that function's arithmetic.
  EXPECT_EQ(graded[texel(16, 16, 16)], unorm16(expected.g));
}
TEST(ColorGrading, TheLutBecomesA3DImageNamedAfterItsCube)
{
  LB_REQUIRE_RENDER_SYSTEM();
  ScopedMainPool pool;
  Cg::CubeLut neutral;
  Cg::make_identity_cube(neutral);
  Core::Array<u16> texels;
  Cg::build_grading_lut(neutral, Cg::GradingParameters{}, Cg::current_display_parameters(), texels);
  // The image is registered under "ColorGradingLut_" followed by the cube's name, as the lookup
  // below checks.
  const Core::Ref image = Cg::upload_grading_lut(Core::Name("neutral"), texels);
  ASSERT_TRUE(image.valid());
  EXPECT_EQ(Renderer::ResourcesImage::find(Core::Name("ColorGradingLut_neutral")), image);
  EXPECT_EQ(Renderer::ResourcesImage::get_image_type(image), VK_IMAGE_TYPE_3D);
  EXPECT_EQ(Renderer::ResourcesImage::get_format(image), VK_FORMAT_R16G16B16A16_UNORM);
  EXPECT_EQ(Renderer::ResourcesImage::get_extent(image), glm::uvec3(33, 33, 33));
  run_frames(1);
  // Building it again refills the same image; a wrong texel count is refused with a warning.
  EXPECT_EQ(Cg::upload_grading_lut(Core::Name("neutral"), texels), image);
  run_frames(2);
  LogMark mark;
  // Twelve entries are far short of 33^3 * 4. The upload returns an invalid reference and warns,
  // naming "33^3".
  EXPECT_FALSE(Cg::upload_grading_lut(Core::Name("short"), Core::Array<u16>(12)).valid());
  EXPECT_TRUE(mark.warned("33^3")) << mark.joined_warnings();
  // Waits for the device before releasing, so no submitted work still uses the images.
  Renderer::RenderSystem::wait_idle();
  Cg::release_grading_luts();
  // After release, the name no longer resolves to an image.
  EXPECT_FALSE(Renderer::ResourcesImage::find(Core::Name("ColorGradingLut_neutral")).valid());
}
} // namespace
} // namespace Lumbra::Test
