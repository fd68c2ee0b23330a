// The real `lumbra` executable, started as a user would: start-up log, frame loop, exit codes.
#include "tests/test_support.h"

#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>

namespace Lumbra::Test
{
namespace
{
struct LumbraRun
{
  int exit_code;
  std::string output; // standard output and standard error
};

LumbraRun run_lumbra(const std::string& arguments, const TempFolder& documents)
{
  const std::string output_file = documents.file("output.txt");
  const std::string command = "XDG_DOCUMENTS_DIR='" + documents.path() + "' '" + LUMBRA_EXECUTABLE + "' " +
                              arguments + " </dev/null >'" + output_file + "' 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(output_file)};
}

TEST(Application, RunsThreeFramesAndLogsStartUp)
{
  TempFolder documents;
  const LumbraRun run =
      run_lumbra(std::string("--frames 3 --data '") + LUMBRA_SAMPLE_DATA_DIR + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const std::string log = read_file(documents.file("LUMBRA/application.log"));
  const char* expected_in_order[] = {
      "Executing compatibility checks...",
      "CPU Vendor: ",
      "CPU Brand : ",
      "Checking required CPU features...",
      "SSE2 [",
      "PRFCHW [",
      "Done!",
      "Loading settings from file 'settings.json'...",
      "Initializing version '0.1.0'...",
      "Loading data packages...",
      "Initializing managers...",
      "Initializing Entity Manager...",
      "Initializing Node Component Manager...",
      "Finished in ",
      "Load Resource Managers",
      "(Memory) Main: ",
      "Loading world from file 'worlds/sample.world.json'...",
      "Shutting down...",
  };
  size_t position = 0;
  for (const char* line : expected_in_order)
  {
    const size_t found = log.find(line, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    position = found;
  }
  // Standard output carries the same lines as the file.
  EXPECT_NE(run.output.find("Executing compatibility checks..."), std::string::npos);
  if (std::getenv("DISPLAY"))
  {
    EXPECT_EQ(log.find("Failed to create the window"), std::string::npos) << log;
  }
}

TEST(Application, WorldOptionChoosesTheWorld)
{
  TempFolder documents;
  const LumbraRun run = run_lumbra(
      std::string("--frames 1 --world no_such_world --data '") + LUMBRA_SAMPLE_DATA_DIR + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string log = read_file(documents.file("LUMBRA/application.log"));
  EXPECT_NE(log.find("Loading world from file 'worlds/no_such_world.world.json'..."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("worlds/sample.world.json"), std::string::npos) << log;
}

// A user starts their own game from a copy of the sample, anywhere on disk and without the shader
// cache an earlier run wrote: the engine's own shaders come from beside the executable.
TEST(Application, CopyOfTheSampleRendersAnywhere)
{
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "needs a display";
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder game;
  const fs::path copy = fs::path(game.path()) / "my game";
  fs::copy(LUMBRA_SAMPLE_DATA_DIR, copy, fs::copy_options::recursive);
  fs::remove_all(copy / "base/media/shaders");
  {
    // The splash would fill the first frames; this test is about the world.
    std::string metadata = read_file((copy / "app_metadata.json").string());
    const std::string shown = "\"show_splash_screen\": true";
    const size_t at = metadata.find(shown);
    ASSERT_NE(at, std::string::npos) << metadata;
    metadata.replace(at, shown.size(), "\"show_splash_screen\": false");
    std::ofstream((copy / "app_metadata.json").string()) << metadata;
  }
  const std::string shot = documents.file("frame.png");
  const LumbraRun run =
      run_lumbra("--frames 20 --screenshot '" + shot + "' --data '" + copy.string() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  EXPECT_TRUE(fs::exists(copy / "base/media/shaders/shader_cache.json")) << run.output;

  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load(shot.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(pixels, nullptr) << run.output;
  // The sky, the terrain and the house: many distinct colours, where a blank frame has one.
  std::set<u32> colours;
  for (int i = 0; i < width * height; i += 7)
    colours.insert(u32(pixels[i * 3]) << 16 | u32(pixels[i * 3 + 1]) << 8 | pixels[i * 3 + 2]);
  stbi_image_free(pixels);
  EXPECT_GT(colours.size(), 100u);
}

// The first frames of the sample are splash frames: the logo over black hides the world. Five
// frames are at most 0.5 s (each step is capped at 0.1 s), before the logo begins to fade in, so
// the whole frame is black, where the world would fill it with colour.
TEST(Application, SplashFramesAreBlackAroundTheLogo)
{
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "needs a display";
  TempFolder documents;
  const std::string shot = documents.file("splash.png");
  const LumbraRun run = run_lumbra("--frames 5 --screenshot '" + shot + "' --data '" +
                                       std::string(LUMBRA_SAMPLE_DATA_DIR) + "'",
                                   documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Overlay image"), std::string::npos) << run.output;

  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load(shot.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(pixels, nullptr) << run.output;
  u32 lit_pixels = 0;
  for (int i = 0; i < width * height * 3; ++i)
    lit_pixels += pixels[i] != 0;
  stbi_image_free(pixels);
  EXPECT_GT(width * height, 0);
  EXPECT_EQ(lit_pixels, 0u);
}

TEST(Application, CommandLineErrorsAndHelp)
{
  TempFolder documents;
  struct Case
  {
    std::string arguments;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {"--help", 0, "Usage: lumbra"},
      {"--frobnicate", 2, "Unknown option '--frobnicate'"},
      {"--frames zero", 2, "--frames"},
      {"--data /no/such/folder --frames 1", 2, "does not exist"},
  };
  for (const Case& c : cases)
  {
    const LumbraRun run = run_lumbra(c.arguments, documents);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
  }
}
} // namespace
} // namespace Lumbra::Test
