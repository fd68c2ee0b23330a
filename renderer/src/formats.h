// Engine image formats: the `Format` table (values, configuration names, Vulkan formats), the
// reverse mapping used in messages, depth and stencil tests, and the block sizes that uploads
// need for every table format and every format a texture file can carry.
#pragma once
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer
{
// Values are stored in resource records and configuration; they never change meaning.
enum class Format : u8
{
  R32G32B32SFloat = 0,
  R32G32B32A32SFloat = 1,
  R32G32SFloat = 2,
  R16G16B16A16Float = 3,
  R16G16B16Float = 4,
  R16G16Float = 5,
  R32SFloat = 6,
  B10G11R11UFloat = 7,
  R16SFloat = 8,
  R32UInt = 9,
  R8UInt = 10,
  R8G8B8A8SInt = 11,
  R8G8B8A8UInt = 12,
  R16G16B16A16UInt = 13,
  R32G32B32A32UInt = 14,
  B8G8R8A8UNorm = 15,
  B8G8R8A8SNorm = 16,
  B8G8R8A8Srgb = 17,
  R8G8B8A8Unorm = 18,
  R8G8B8A8SNorm = 19,
  R8G8B8A8Srgb = 20,
  R8UNorm = 21,
  R8SNorm = 22,
  R8G8UNorm = 23,
  R16G16B16A16UNorm = 24,
  R16G16B16A16SNorm = 25,
  A2B10G10R10UNorm = 26,
  BC1RGBUNorm = 27,
  BC1RGBSrgb = 28,
  BC2UNorm = 29,
  BC2Srgb = 30,
  BC3UNorm = 31,
  BC3Srgb = 32,
  BC5UNorm = 33,
  BC5SNorm = 34,
  BC6UFloat = 35,
  D24UnormS8UInt = 36,
  D16UnormS8UInt = 37,
  D32SFloatS8UInt = 38,
  D32SFloat = 39,
  D16UNorm = 40,
};

constexpr u32 format_count = 41; // values 0 to 40

// The Vulkan format of an engine format; 0 and every value above 40 give R32G32B32_SFLOAT.
VkFormat to_vulkan(Format format);
VkFormat to_vulkan(u32 format_value);

// The configuration name ("R16G16B16A16Float"); values above 40 give the name of value 0.
const char* format_name(Format format);
// Configuration name -> format (exact, case-sensitive). False, and `format` untouched, for a null
// or unknown name.
bool format_from_name(const char* name, Format& format);
// Vulkan format -> engine format; false when the Vulkan format is not in the table.
bool format_from_vulkan(VkFormat vulkan_format, Format& format);
// The engine name of a Vulkan format for messages; "Unknown" for formats outside the table.
const char* vulkan_format_name(VkFormat vulkan_format);

bool is_depth(Format format);    // values 36 to 40
bool has_stencil(Format format); // values 36 to 38
bool is_depth(VkFormat vulkan_format);
bool has_stencil(VkFormat vulkan_format);

// How a format packs texels: uncompressed formats are 1x1x1 blocks of `bytes_per_block` bytes
// (bytes per texel); block-compressed formats are 4x4x1 blocks.
struct FormatBlockInfo
{
  u32 block_width = 1;
  u32 block_height = 1;
  u32 block_depth = 1;
  u32 bytes_per_block = 0;
  bool compressed = false;
};

// Known for every table format, the BC1 RGBA, BC4, BC6H signed and BC7 block formats, and the
// uncompressed formats a DDS file can name (see dds_reader.h). False for anything else.
bool get_format_block_info(VkFormat vulkan_format, FormatBlockInfo& info);

// Bytes of one mip level of `width` x `height` x `depth` texels (partial blocks count whole).
// False for an unknown format, a zero dimension, or a size that does not fit 64 bits.
bool get_level_byte_size(VkFormat vulkan_format, u32 width, u32 height, u32 depth, u64& bytes);
} // namespace Lumbra::Renderer
