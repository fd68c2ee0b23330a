// Engine image formats: the table's round trips, the out-of-range fallback, depth and stencil
// ranges, and the level sizes uploads rely on.
#include "renderer/src/formats.h"

#include <gtest/gtest.h>

#include <string>

namespace Lumbra::Renderer
{
namespace
{
// Each table value must survive a name round trip and a Vulkan round trip, so the name, enum and
// Vulkan lookups stay inverse to one another across the whole table.
TEST(Formats, EveryTableEntryRoundTrips)
{
  for (u32 value = 0; value < format_count; ++value)
  {
    const Format format = static_cast<Format>(value);
    const char* name = format_name(format);
    const VkFormat vulkan = to_vulkan(format);
    SCOPED_TRACE(name);
    Format by_name = Format::D16UNorm;
    ASSERT_TRUE(format_from_name(name, by_name));
    EXPECT_EQ(by_name, format);
    Format by_vulkan = Format::D16UNorm;
    ASSERT_TRUE(format_from_vulkan(vulkan, by_vulkan));
    EXPECT_EQ(by_vulkan, format);
    EXPECT_STREQ(vulkan_format_name(vulkan), name);
    // to_vulkan also takes a raw u32; inside the table, that overload must give the same format as
    // the enum overload.
    EXPECT_EQ(to_vulkan(value), vulkan);
    FormatBlockInfo info;
    // get_format_block_info has to know every table format, since the level sizes used by uploads
    // come from its block size.
    EXPECT_TRUE(get_format_block_info(vulkan, info)) << "uploads need the block size of every table format";
    // The table puts depth formats at value 36 and above, and the stencil-carrying ones at 36 to
    // 38; the enum and Vulkan overloads of is_depth and has_stencil must agree on this.
    EXPECT_EQ(is_depth(format), value >= 36);
    EXPECT_EQ(has_stencil(format), value >= 36 && value <= 38);
    EXPECT_EQ(is_depth(vulkan), value >= 36);
    EXPECT_EQ(has_stencil(vulkan), value >= 36 && value <= 38);
  }
}

TEST(Formats, FixedPointsOfTheTable)
{
  EXPECT_EQ(to_vulkan(Format::R32G32B32SFloat), VK_FORMAT_R32G32B32_SFLOAT);
  EXPECT_EQ(to_vulkan(Format::R8G8B8A8Unorm), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(to_vulkan(Format::BC1RGBUNorm), VK_FORMAT_BC1_RGB_UNORM_BLOCK);
  EXPECT_EQ(to_vulkan(Format::D16UNorm), VK_FORMAT_D16_UNORM);
  EXPECT_STREQ(format_name(Format::R16G16B16A16Float), "R16G16B16A16Float");
}

TEST(Formats, OutsideTheTable)
{
  // Values above 40 take the format of value 0.
  for (u32 value : {41u, 200u, 0xFFFFFFFFu})
    EXPECT_EQ(to_vulkan(value), VK_FORMAT_R32G32B32_SFLOAT) << value;
  // format_name uses the same fallback for an out-of-range enum cast, so 99 gives the name of
  // value 0.
  EXPECT_STREQ(format_name(static_cast<Format>(99)), "R32G32B32SFloat");

  // Vulkan formats that are not in the table have no table name, even BC1 RGBA, which
  // get_level_byte_size still sizes below.
  for (VkFormat vulkan : {VK_FORMAT_UNDEFINED, VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK})
    EXPECT_STREQ(vulkan_format_name(vulkan), "Unknown") << vulkan;
  // A stencil-only format outside the table is not counted as depth.
  EXPECT_FALSE(is_depth(VK_FORMAT_S8_UINT));

  Format format = Format::R8UNorm;
  // Names must match exactly: a different case, a trailing space, the empty string and the
  // "Unknown" that vulkan_format_name returns all fail.
  for (const char* name : {"", "r8unorm", "R8UNorm ", "Unknown"})
    EXPECT_FALSE(format_from_name(name, format)) << name;
  EXPECT_FALSE(format_from_name(nullptr, format));
  // The output is only written on success, so callers can pre-fill a default.
  EXPECT_EQ(format, Format::R8UNorm) << "a failed lookup leaves the output alone";
}

TEST(Formats, LevelByteSizes)
{
  struct Case
  {
    VkFormat format;
    u32 width, height, depth;
    bool known;
    u64 bytes;
  };
  // Worked sizes: 3x3 RGBA8 is 9 pixels of 4 bytes = 36; 2x2x2 RGB32F is 8 of 12 = 96; BC1 5x5
  // rounds up to 2x2 blocks of 8 bytes = 32; BC7 4x4x3 is one 16-byte block per slice = 48;
  // (2^32-1)^2 one-byte texels is 0xFFFFFFFE00000001, which still fits, while 16-byte texels
  // overflow.
  const Case cases[] = {
      {VK_FORMAT_R8G8B8A8_UNORM, 3, 3, 1, true, 36},
      {VK_FORMAT_R32G32B32_SFLOAT, 2, 2, 2, true, 96},
      {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 5, 5, 1, true, 32}, // partial blocks count whole
      {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 1, 1, 1, true, 8},
      {VK_FORMAT_BC3_UNORM_BLOCK, 8, 4, 1, true, 32},
      {VK_FORMAT_BC7_SRGB_BLOCK, 4, 4, 3, true, 48}, // 3D: one block layer per slice
      {VK_FORMAT_D32_SFLOAT, 4, 1, 1, true, 16},
      {VK_FORMAT_R8_UNORM, 0, 4, 1, false, 0}, // zero extent
      {VK_FORMAT_UNDEFINED, 4, 4, 1, false, 0},
      {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 4, 4, 1, false, 0},
      {VK_FORMAT_R32G32B32A32_SFLOAT, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, false,
       0}, // does not fit 64 bits
      {VK_FORMAT_R32G32B32A32_SFLOAT, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, false, 0},
      {VK_FORMAT_R8_UNORM, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, true, 0xFFFFFFFE00000001ull},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    u64 bytes = 0;
    const bool known = get_level_byte_size(c.format, c.width, c.height, c.depth, bytes);
    EXPECT_EQ(known, c.known);
    // Bytes are compared only when both sides report the format as known; after an unknown result
    // the bytes are not checked.
    if (c.known && known)
    {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}
} // namespace
} // namespace Lumbra::Renderer
