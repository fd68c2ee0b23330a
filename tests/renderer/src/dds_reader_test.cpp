// DDS files: written by the engine's writer (and one by hand), read back with every face and
// level in place; truncated files and headers that lie about their sizes are refused.
#include "renderer/src/dds_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Lumbra::Renderer
{
namespace
{
// 128 bytes is the 4-byte "DDS " magic plus the 124-byte header. 148 adds the 20-byte DX10
// extension.
constexpr u64 legacy_offset = 128;
constexpr u64 dx10_offset = 148;

// Texel data where every subresource is filled with its own index + 1, so a wrong offset shows.
std::vector<u8> numbered_data(const std::vector<u64>& level_sizes, u32 images)
{
  // Subresources are filled in image-major, then level order, each with a running mark starting at
  // 1. For example, sizes {64,16,4} with one image give 64 bytes of 1, 16 of 2 and 4 of 3.
  std::vector<u8> data;
  u8 mark = 1;
  for (u32 image = 0; image < images; ++image)
    for (u64 size : level_sizes)
      data.insert(data.end(), size_t(size), mark++);
  return data;
}

Core::Array<u8> make_file(const DdsWriteDescription& description, const std::vector<u64>& level_sizes)
{
  // A cube has six images per layer; otherwise each layer is one image.
  const u32 images = description.layers * (description.cube ? 6 : 1);
  const std::vector<u8> data = numbered_data(level_sizes, images);
  Core::Array<u8> file;
  // The caller's level sizes must add up to what the writer expects. Otherwise the marks would not
  // line up with the reader's subresources.
  EXPECT_EQ(dds_data_size(description), data.size());
  EXPECT_TRUE(write_dds(description, data.data(), data.size(), file));
  return file;
}

// Stores `value` little-endian over four bytes starting at `at`, as the DDS header fields are
// read.
void put_u32(Core::Array<u8>& file, size_t at, u32 value)
{
  for (int i = 0; i < 4; ++i)
    file[at + i] = u8(value >> (8 * i));
}

// Everything but the format and extents defaults to a single-layer, non-cube, legacy-header file
// unless given.
DdsWriteDescription describe(VkFormat format, u32 width, u32 height, u32 depth, u32 mips, u32 layers = 1,
                             bool cube = false, bool force_dx10 = false)
{
  DdsWriteDescription description;
  description.format = format;
  description.width = width;
  description.height = height;
  description.depth = depth;
  description.mip_levels = mips;
  description.layers = layers;
  description.cube = cube;
  description.force_dx10 = force_dx10;
  return description;
}

TEST(DdsReader, ReadsWhatTheWriterWrites)
{
  struct Case
  {
    const char* name;
    DdsWriteDescription description;
    std::vector<u64> level_sizes;
    TextureTarget target;
    VkFormat format;
    u64 data_offset;
  };
  // Each level size is computed by hand. For DXT1 6x5, the blocks are 2x2, giving 4 * 8 = 32
  // bytes; then 3x2 and 1x1 each take one 8-byte block. The 4x2x8 RGBA8 volume gives 256, 32, 8
  // and 4. Formats with no legacy code, such as BC7 sRGB, get the DX10 offset even without
  // `force_dx10`.
  const Case cases[] = {
      {"2D RGBA8 with mips",
       describe(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 3),
       {64, 16, 4},
       TextureTarget::Texture2D,
       VK_FORMAT_R8G8B8A8_UNORM,
       legacy_offset},
      // DXT1 reads as BC1 RGBA so one-bit alpha survives; 6x5 needs partial blocks.
      {"DXT1 odd extent",
       describe(VK_FORMAT_BC1_RGB_UNORM_BLOCK, 6, 5, 1, 3),
       {32, 8, 8},
       TextureTarget::Texture2D,
       VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
       legacy_offset},
      {"DXT3",
       describe(VK_FORMAT_BC2_UNORM_BLOCK, 8, 8, 1, 1),
       {64},
       TextureTarget::Texture2D,
       VK_FORMAT_BC2_UNORM_BLOCK,
       legacy_offset},
      {"DXT5 cube",
       describe(VK_FORMAT_BC3_UNORM_BLOCK, 8, 8, 1, 4, 1, true),
       {64, 16, 16, 16},
       TextureTarget::Cube,
       VK_FORMAT_BC3_UNORM_BLOCK,
       legacy_offset},
      {"volume",
       describe(VK_FORMAT_R8G8B8A8_UNORM, 4, 2, 8, 4),
       {256, 32, 8, 4},
       TextureTarget::Texture3D,
       VK_FORMAT_R8G8B8A8_UNORM,
       legacy_offset},
      {"BGRA8",
       describe(VK_FORMAT_B8G8R8A8_UNORM, 1, 1, 1, 1),
       {4},
       TextureTarget::Texture2D,
       VK_FORMAT_B8G8R8A8_UNORM,
       legacy_offset},
      {"luminance",
       describe(VK_FORMAT_R8_UNORM, 3, 1, 1, 1),
       {3},
       TextureTarget::Texture2D,
       VK_FORMAT_R8_UNORM,
       legacy_offset},
      {"BC5 unsigned",
       describe(VK_FORMAT_BC5_UNORM_BLOCK, 4, 4, 1, 1),
       {16},
       TextureTarget::Texture2D,
       VK_FORMAT_BC5_UNORM_BLOCK,
       legacy_offset},
      {"BC5 signed",
       describe(VK_FORMAT_BC5_SNORM_BLOCK, 4, 4, 1, 1),
       {16},
       TextureTarget::Texture2D,
       VK_FORMAT_BC5_SNORM_BLOCK,
       legacy_offset},
      {"float RGBA16 (legacy code)",
       describe(VK_FORMAT_R16G16B16A16_SFLOAT, 2, 2, 1, 1),
       {32},
       TextureTarget::Texture2D,
       VK_FORMAT_R16G16B16A16_SFLOAT,
       legacy_offset},
      {"DX10 half float",
       describe(VK_FORMAT_R16G16B16A16_SFLOAT, 2, 2, 1, 2, 1, false, true),
       {32, 8},
       TextureTarget::Texture2D,
       VK_FORMAT_R16G16B16A16_SFLOAT,
       dx10_offset},
      {"DX10 BC7 sRGB",
       describe(VK_FORMAT_BC7_SRGB_BLOCK, 4, 4, 1, 3),
       {16, 16, 16},
       TextureTarget::Texture2D,
       VK_FORMAT_BC7_SRGB_BLOCK,
       dx10_offset},
      {"DX10 BC1 sRGB",
       describe(VK_FORMAT_BC1_RGB_SRGB_BLOCK, 4, 4, 1, 1),
       {8},
       TextureTarget::Texture2D,
       VK_FORMAT_BC1_RGBA_SRGB_BLOCK,
       dx10_offset},
      {"DX10 BC6H",
       describe(VK_FORMAT_BC6H_UFLOAT_BLOCK, 8, 4, 1, 1),
       {32},
       TextureTarget::Texture2D,
       VK_FORMAT_BC6H_UFLOAT_BLOCK,
       dx10_offset},
      {"DX10 R8G8B8A8 sRGB cube",
       describe(VK_FORMAT_R8G8B8A8_SRGB, 2, 2, 1, 2, 1, true),
       {16, 4},
       TextureTarget::Cube,
       VK_FORMAT_R8G8B8A8_SRGB,
       dx10_offset},
      {"DX10 2D array",
       describe(VK_FORMAT_R8_UNORM, 2, 2, 1, 2, 3),
       {4, 1},
       TextureTarget::Texture2DArray,
       VK_FORMAT_R8_UNORM,
       dx10_offset},
      {"DX10 3D float",
       describe(VK_FORMAT_R32_SFLOAT, 2, 2, 2, 2, 1, false, true),
       {32, 4},
       TextureTarget::Texture3D,
       VK_FORMAT_R32_SFLOAT,
       dx10_offset},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const Core::Array<u8> file = make_file(c.description, c.level_sizes);
    TextureDescription texture;
    const char* reason = nullptr;
    // The reader's reason is printed when a case fails.
    ASSERT_TRUE(read_dds(file.data(), file.size(), texture, &reason)) << reason;
    EXPECT_EQ(texture.target, c.target);
    EXPECT_EQ(texture.format, c.format);
    EXPECT_EQ(texture.width, c.description.width);
    EXPECT_EQ(texture.height, c.description.height);
    EXPECT_EQ(texture.depth, c.description.depth);
    EXPECT_EQ(texture.mip_levels, c.description.mip_levels);
    EXPECT_EQ(texture.layers, c.description.layers);
    EXPECT_EQ(texture.faces, c.description.cube ? 6u : 1u);
    EXPECT_EQ(texture.data_offset, c.data_offset);
    // The writer adds nothing after the texel data, so offset plus size reaches exactly the file's
    // end.
    EXPECT_EQ(texture.data_offset + texture.data_size, file.size());
    // One subresource per layer, face and mip level.
    ASSERT_EQ(texture.subresources.size(), size_t(texture.layers) * texture.faces * texture.mip_levels);
    u8 mark = 1;
    u64 offset = c.data_offset;
    // Layer, then face, then level is the order the data is stored in. So the expected offsets
    // simply accumulate. Checking each subresource's first and last byte against its mark catches
    // an offset or size that is off by even one byte.
    for (u32 layer = 0; layer < texture.layers; ++layer)
      for (u32 face = 0; face < texture.faces; ++face)
        for (u32 level = 0; level < texture.mip_levels; ++level)
        {
          const TextureSubresource& sub = texture.subresource(layer, face, level);
          EXPECT_EQ(sub.offset, offset) << layer << "/" << face << "/" << level;
          EXPECT_EQ(sub.size, c.level_sizes[level]);
          // Width and depth halve per level and stop at 1. For example, a depth of 8 over four
          // levels gives 8, 4, 2, 1.
          EXPECT_EQ(sub.width, std::max(1u, c.description.width >> level));
          EXPECT_EQ(sub.depth, std::max(1u, c.description.depth >> level));
          EXPECT_EQ(file[size_t(sub.offset)], mark);
          EXPECT_EQ(file[size_t(sub.offset + sub.size - 1)], mark);
          offset += sub.size;
          ++mark;
        }
  }
}

// Built byte by byte from the DDS layout, so writer and reader cannot share a mistake.
TEST(DdsReader, HandMadeDxt1)
{
  // The 128-byte header plus three 8-byte BC1 blocks: one each for the 4x4, 2x2 and 1x1 levels.
  Core::Array<u8> file(128 + 8 + 8 + 8, 0);
  std::memcpy(file.data(), "DDS ", 4);
  put_u32(file, 4, 124); // header size
  put_u32(file, 8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000 | 0x80000);
  put_u32(file, 12, 4);   // height
  put_u32(file, 16, 4);   // width
  put_u32(file, 20, 8);   // linear size
  put_u32(file, 28, 3);   // mip count: 4x4, 2x2, 1x1
  put_u32(file, 76, 32);  // pixel format size
  put_u32(file, 80, 0x4); // FourCC
  std::memcpy(file.data() + 84, "DXT1", 4);
  put_u32(file, 108, 0x1000 | 0x8 | 0x400000);
  TextureDescription texture;
  ASSERT_TRUE(read_dds(file.data(), file.size(), texture));
  EXPECT_EQ(texture.target, TextureTarget::Texture2D);
  EXPECT_EQ(texture.format, VK_FORMAT_BC1_RGBA_UNORM_BLOCK);
  ASSERT_EQ(texture.subresources.size(), 3u);
  // The third level starts after the header and two 8-byte blocks: 128 + 8 + 8 = 144.
  EXPECT_EQ(texture.subresources[2].offset, 144u);
  EXPECT_EQ(texture.subresources[2].size, 8u);
  EXPECT_EQ(texture.subresources[2].height, 1u);
}

TEST(DdsReader, EveryTruncationIsRefused)
{
  const Core::Array<u8> files[] = {
      make_file(describe(VK_FORMAT_BC3_UNORM_BLOCK, 8, 8, 1, 4, 1, true), {64, 16, 16, 16}),
      make_file(describe(VK_FORMAT_R16G16B16A16_SFLOAT, 2, 2, 1, 2, 1, false, true), {32, 8}),
      make_file(describe(VK_FORMAT_R8G8B8A8_UNORM, 4, 2, 8, 4), {256, 32, 8, 4}),
  };
  for (const Core::Array<u8>& file : files)
  {
    // Every prefix shorter than the whole file, from zero bytes up, must be refused.
    for (size_t length = 0; length < file.size(); ++length)
    {
      TextureDescription texture;
      const char* reason = nullptr;
      ASSERT_FALSE(read_dds(file.data(), length, texture, &reason)) << length << " of " << file.size();
      EXPECT_NE(reason, nullptr);
      // On refusal, the description keeps the `Unsupported` target and no subresources.
      EXPECT_EQ(texture.target, TextureTarget::Unsupported);
      EXPECT_TRUE(texture.subresources.empty());
    }
  }
  TextureDescription texture;
  // A null buffer with zero length is refused too.
  EXPECT_FALSE(read_dds(nullptr, 0, texture));
}

TEST(DdsReader, HeadersThatLie)
{
  enum Base
  {
    Legacy2D, // RGBA8 4x4, 3 mips
    Dxt1,     // BC1 4x4, 1 mip
    Cube,     // BC3 8x8 cube, 1 mip
    Volume,   // RGBA8 4x4x4, 1 mip
    Dx10,     // RGBA16F 2x2, 1 mip
  };
  struct Patch
  {
    size_t at;
    u32 value;
  };
  struct Case
  {
    const char* name;
    Base base;
    std::vector<Patch> patches;
    bool accepted;
  };
  // Packs the characters E, T, C, 1 little-endian into a FourCC the reader does not accept.
  const u32 dxt1 = 'E' | ('T' << 8) | ('C' << 16) | ('1' << 24);
  // Each patch overwrites one little-endian u32 of a valid file. In "1D", the 2x1 RGBA16F image
  // needs only 16 of the 32 data bytes written, so the trailing 16 bytes must be tolerated. "pitch
  // is not trusted" is accepted because the reader sizes data from the extents, not the
  // linear-size field.
  const Case cases[] = {
      {"bad magic", Legacy2D, {{0, 0x20534444u + 1}}, false},
      {"header size", Legacy2D, {{4, 123}}, false},
      {"pixel format size", Legacy2D, {{76, 0}}, false},
      {"zero width", Legacy2D, {{16, 0}}, false},
      {"zero height", Legacy2D, {{12, 0}}, false},
      {"one mip too many", Legacy2D, {{28, 4}}, false},
      {"absurd mip count", Legacy2D, {{28, 0xFFFFFFFFu}}, false},
      {"mip count zero means one", Legacy2D, {{28, 0}}, true},
      {"wider than the data", Legacy2D, {{16, 0x10000}}, false},
      {"largest extent", Legacy2D, {{16, 0xFFFFFFFFu}, {12, 0xFFFFFFFFu}}, false},
      {"largest extent and chain", Legacy2D, {{16, 0xFFFFFFFFu}, {12, 0xFFFFFFFFu}, {28, 32}}, false},
      {"pitch is not trusted", Legacy2D, {{20, 0xFFFFFFFFu}}, true},
      {"unknown FourCC", Dxt1, {{84, dxt1}}, false},
      {"24-bit RGB", Legacy2D, {{88, 24}}, false},
      {"no pixel format flags", Legacy2D, {{80, 0}}, false},
      {"cube without +X", Cube, {{112, 0x200 | (0xFC00 & ~0x400u)}}, false},
      {"cube not square", Cube, {{16, 16}}, false},
      {"volume depth zero", Volume, {{24, 0}}, false},
      {"volume deeper than the data", Volume, {{24, 1000}}, false},
      {"volume mips beyond the depth chain", Volume, {{28, 4}}, false},
      {"DXGI unknown", Dx10, {{128, 0}}, false},
      {"DXGI out of range", Dx10, {{128, 200}}, false},
      {"resource dimension", Dx10, {{132, 5}}, false},
      {"array size zero", Dx10, {{140, 0}}, false},
      {"array size absurd", Dx10, {{140, 0xFFFFFFFFu}}, false},
      {"3D with array layers", Dx10, {{132, 4}, {140, 2}}, false},
      {"1D taller than one", Dx10, {{132, 2}}, false},
      {"1D", Dx10, {{132, 2}, {12, 1}}, true}, // trailing bytes after the data are allowed
      {"cube flag on an array", Dx10, {{136, 0x4}, {140, 0x30000000}}, false},
  };
  // Kept in the order of `Base`, so `bases[c.base]` picks the file each case names.
  const Core::Array<u8> bases[] = {
      make_file(describe(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 3), {64, 16, 4}),
      make_file(describe(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 4, 1, 1), {8}),
      make_file(describe(VK_FORMAT_BC3_UNORM_BLOCK, 8, 8, 1, 1, 1, true), {64}),
      make_file(describe(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 4, 1), {256}),
      make_file(describe(VK_FORMAT_R16G16B16A16_SFLOAT, 2, 2, 1, 1, 1, false, true), {32}),
  };
  for (const Case& c : cases)
  {
    // A fresh copy per case, so patches never carry over to the next case.
    Core::Array<u8> file = bases[c.base];
    for (const Patch& patch : c.patches)
      put_u32(file, patch.at, patch.value);
    TextureDescription texture;
    const char* reason = nullptr;
    EXPECT_EQ(read_dds(file.data(), file.size(), texture, &reason), c.accepted)
        << c.name << ": " << (reason ? reason : "");
    if (!c.accepted)
      EXPECT_NE(reason, nullptr) << c.name;
    else
      EXPECT_LE(texture.data_offset + texture.data_size, file.size()) << c.name;
  }
}

TEST(DdsReader, WriterRefusesWhatItCannotDescribe)
{
  const u8 data[64] = {};
  Core::Array<u8> file;
  // A 4x4 RGBA8 image needs 64 bytes, so 63 is refused.
  EXPECT_FALSE(write_dds(describe(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 1), data, 63, file)) << "size mismatch";
  EXPECT_FALSE(write_dds(describe(VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 4, 4, 1, 1), data, 16, file))
      << "no DDS code";
  EXPECT_FALSE(write_dds(describe(VK_FORMAT_R8_UNORM, 4, 4, 0, 1), data, 16, file)) << "zero depth";
  // A cube with a depth of 2 is refused.
  EXPECT_FALSE(write_dds(describe(VK_FORMAT_R8_UNORM, 2, 2, 2, 1, 1, true), data, 48, file)) << "cube volume";
  // With zero mip levels, the computed data size is 0.
  EXPECT_EQ(dds_data_size(describe(VK_FORMAT_R8_UNORM, 4, 4, 1, 0)), 0u);
}
} // namespace
} // namespace Lumbra::Renderer
