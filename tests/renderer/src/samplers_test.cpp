// The fixed samplers: five of them in index order, found by their configuration names, and
// written into "Global Samplers".
#include "renderer/src/samplers.h"

#include "renderer/src/bindless.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;

// The loop checks that each index's name and the name-to-index lookup agree both ways and collects
// every VkSampler handle. Sorting and std::unique then show that no two indices share a handle.
TEST(Samplers, FiveFixedSamplersInIndexOrder)
{
  LB_REQUIRE_RENDER_SYSTEM();
  const char* names[] = {"LinearClamp", "LinearRepeat", "NearestClamp", "NearestRepeat", "Shadow"};
  std::vector<VkSampler> samplers;
  for (u32 i = 0; i < Samplers::sampler_count; ++i)
  {
    EXPECT_STREQ(Samplers::sampler_name(i), names[i]);
    Samplers::SamplerIndex index;
    ASSERT_TRUE(Samplers::sampler_from_name(names[i], index));
    EXPECT_EQ(static_cast<u32>(index), i);
    samplers.push_back(Samplers::get_sampler(index));
    EXPECT_NE(samplers.back(), VK_NULL_HANDLE);
  }
  std::sort(samplers.begin(), samplers.end());
  EXPECT_EQ(std::unique(samplers.begin(), samplers.end()), samplers.end());
  Samplers::SamplerIndex index;
  // An unknown name is refused, and index 5, one past the last sampler, gives an empty name
  // instead of failing. The bindless sampler set must exist and hold exactly five entries.
  EXPECT_FALSE(Samplers::sampler_from_name("Anisotropic", index));
  EXPECT_STREQ(Samplers::sampler_name(5), "");
  EXPECT_NE(Bindless::get_set(Bindless::SetKind::Samplers, 0), VK_NULL_HANDLE);
  EXPECT_EQ(Bindless::get_array_size(Bindless::SetKind::Samplers), 5u);
}
} // namespace
} // namespace Lumbra::Test
