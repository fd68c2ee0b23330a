// The shader cache files on their own: the index keeps what it can of a damaged file, and code
// files are the bare words, written without leftovers.
#include "renderer/src/shader_cache.h"

#include "core/file_system.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
namespace Cache = Renderer::ShaderCache;

// The index is state that outlives a single test, so it is cleared both before and after each one.
// The temporary folder becomes the working directory through the member declared after it, and the
// shaders folder is created before the data package is loaded.
class ShaderCacheTest : public ::testing::Test
{
protected:
  TempFolder folder;
  ScopedWorkingDirectory directory{folder.path()};

  void SetUp() override
  {
    std::filesystem::create_directories(folder.file("base/media/shaders"));
    Core::load_data_package("base");
    Cache::clear_index();
  }
  void TearDown() override { Cache::clear_index(); }
};

TEST_F(ShaderCacheTest, IndexSurvivesARoundTripAndSkipsBadMembers)
{
  Cache::set_hash("gpu_program_1", 0u);
  Cache::set_hash("gpu_program_2", 0xFFFFFFFFu);
  Cache::set_hash("gpu_program_1", 7u); // replaced, not added
  // Saving must leave no temporary file behind. 0 and 0xFFFFFFFF are the two ends of the u32
  // range, and both must come back unchanged after clearing and reloading.
  ASSERT_TRUE(Cache::save_index());
  EXPECT_FALSE(file_exists("base/media/shaders/shader_cache.json.tmp"));
  Cache::clear_index();
  Cache::load_index();
  u32 hash = 0;
  EXPECT_EQ(Cache::index_size(), 2u);
  EXPECT_TRUE(Cache::find_hash("gpu_program_1", hash));
  EXPECT_EQ(hash, 7u);
  EXPECT_TRUE(Cache::find_hash("gpu_program_2", hash));
  EXPECT_EQ(hash, 0xFFFFFFFFu);

  // Only members holding an unsigned 32-bit number count; the rest are dropped one by one.
  ASSERT_TRUE(write_file("base/media/shaders/shader_cache.json",
                         R"({"good": 5, "text": "5", "negative": -1, "wide": 4294967296, "real": 1.5,
                             "object": {"value": 5}, "also_good": 0})"));
  // Five members are rejected here, with one warning each: a string, a negative, 4294967296 (one
  // past the u32 maximum), a fraction and an object.
  LogMark mark;
  // Loading replaces what the index held: the two earlier programs are gone and only the two good
  // members remain.
  Cache::load_index();
  EXPECT_EQ(Cache::index_size(), 2u);
  EXPECT_TRUE(Cache::find_hash("good", hash));
  EXPECT_EQ(hash, 5u);
  EXPECT_TRUE(Cache::find_hash("also_good", hash));
  EXPECT_FALSE(Cache::find_hash("text", hash));
  EXPECT_EQ(mark.warnings().size(), 5u) << mark.joined_warnings();

  // No index at all is a normal first start: empty, and quiet.
  std::filesystem::remove("base/media/shaders/shader_cache.json");
  LogMark quiet;
  // The missing file also empties the index, which still held two entries.
  Cache::load_index();
  EXPECT_EQ(Cache::index_size(), 0u);
  EXPECT_TRUE(quiet.warnings().empty()) << quiet.joined_warnings();
}

TEST_F(ShaderCacheTest, CodeFilesHoldTheBareWords)
{
  // A minimal valid compute module is assembled so that the written words are real SPIR-V.
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_2);
  std::vector<u32> module;
  ASSERT_TRUE(
      tools.Assemble("OpCapability Shader\nOpMemoryModel Logical GLSL450\n"
                     "OpEntryPoint GLCompute %main \"main\"\nOpExecutionMode %main LocalSize 1 1 1\n"
                     "%void = OpTypeVoid\n%function = OpTypeFunction %void\n"
                     "%main = OpFunction %void None %function\n%entry = OpLabel\nOpReturn\nOpFunctionEnd\n",
                     &module));
  ASSERT_TRUE(Cache::write_code("gpu_program_9", module.data(), module.size()));
  const std::string bytes = read_file("base/media/shaders/gpu_program_9.lbsc");
  // The file is four bytes per word and nothing else; no header comes before the words.
  ASSERT_EQ(bytes.size(), module.size() * 4);
  EXPECT_EQ(static_cast<u8>(bytes[0]), 0x03); // little-endian magic
  EXPECT_EQ(static_cast<u8>(bytes[3]), 0x07);
  EXPECT_FALSE(file_exists("base/media/shaders/gpu_program_9.lbsc.tmp"));

  // The array is pre-filled with two words, so the check below shows that a successful read
  // replaces the contents rather than appending to them.
  Core::Array<u32> words{1u, 2u};
  EXPECT_TRUE(Cache::read_code("gpu_program_9", words));
  EXPECT_EQ(std::vector<u32>(words.begin(), words.end()), module);
  words.assign({1u, 2u});
  LogMark mark;
  EXPECT_FALSE(Cache::read_code("gpu_program_missing", words));
  EXPECT_EQ(words.size(), 2u); // left as it was
  EXPECT_TRUE(mark.warned("Shader cache file 'media/shaders/gpu_program_missing' not found!"))
      << mark.joined_warnings();
}
} // namespace
} // namespace Lumbra::Test
