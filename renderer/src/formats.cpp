// Engine image formats: the one table of values, names and Vulkan formats, and the texel block
// sizes of every format an image or texture file may use.
#include "renderer/src/formats.h"

#include <cstring>

namespace Lumbra::Renderer
{
namespace
{
struct FormatEntry
{
  const char* name;
  VkFormat vulkan;
};

// Indexed by the engine value; the order is the file and configuration contract.
constexpr FormatEntry format_table[format_count] = {
    {"R32G32B32SFloat", VK_FORMAT_R32G32B32_SFLOAT},
    {"R32G32B32A32SFloat", VK_FORMAT_R32G32B32A32_SFLOAT},
    {"R32G32SFloat", VK_FORMAT_R32G32_SFLOAT},
    {"R16G16B16A16Float", VK_FORMAT_R16G16B16A16_SFLOAT},
    {"R16G16B16Float", VK_FORMAT_R16G16B16_SFLOAT},
    {"R16G16Float", VK_FORMAT_R16G16_SFLOAT},
    {"R32SFloat", VK_FORMAT_R32_SFLOAT},
    {"B10G11R11UFloat", VK_FORMAT_B10G11R11_UFLOAT_PACK32},
    {"R16SFloat", VK_FORMAT_R16_SFLOAT},
    {"R32UInt", VK_FORMAT_R32_UINT},
    {"R8UInt", VK_FORMAT_R8_UINT},
    {"R8G8B8A8SInt", VK_FORMAT_R8G8B8A8_SINT},
    {"R8G8B8A8UInt", VK_FORMAT_R8G8B8A8_UINT},
    {"R16G16B16A16UInt", VK_FORMAT_R16G16B16A16_UINT},
    {"R32G32B32A32UInt", VK_FORMAT_R32G32B32A32_UINT},
    {"B8G8R8A8UNorm", VK_FORMAT_B8G8R8A8_UNORM},
    {"B8G8R8A8SNorm", VK_FORMAT_B8G8R8A8_SNORM},
    {"B8G8R8A8Srgb", VK_FORMAT_B8G8R8A8_SRGB},
    {"R8G8B8A8Unorm", VK_FORMAT_R8G8B8A8_UNORM},
    {"R8G8B8A8SNorm", VK_FORMAT_R8G8B8A8_SNORM},
    {"R8G8B8A8Srgb", VK_FORMAT_R8G8B8A8_SRGB},
    {"R8UNorm", VK_FORMAT_R8_UNORM},
    {"R8SNorm", VK_FORMAT_R8_SNORM},
    {"R8G8UNorm", VK_FORMAT_R8G8_UNORM},
    {"R16G16B16A16UNorm", VK_FORMAT_R16G16B16A16_UNORM},
    {"R16G16B16A16SNorm", VK_FORMAT_R16G16B16A16_SNORM},
    {"A2B10G10R10UNorm", VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {"BC1RGBUNorm", VK_FORMAT_BC1_RGB_UNORM_BLOCK},
    {"BC1RGBSrgb", VK_FORMAT_BC1_RGB_SRGB_BLOCK},
    {"BC2UNorm", VK_FORMAT_BC2_UNORM_BLOCK},
    {"BC2Srgb", VK_FORMAT_BC2_SRGB_BLOCK},
    {"BC3UNorm", VK_FORMAT_BC3_UNORM_BLOCK},
    {"BC3Srgb", VK_FORMAT_BC3_SRGB_BLOCK},
    {"BC5UNorm", VK_FORMAT_BC5_UNORM_BLOCK},
    {"BC5SNorm", VK_FORMAT_BC5_SNORM_BLOCK},
    {"BC6UFloat", VK_FORMAT_BC6H_UFLOAT_BLOCK},
    {"D24UnormS8UInt", VK_FORMAT_D24_UNORM_S8_UINT},
    {"D16UnormS8UInt", VK_FORMAT_D16_UNORM_S8_UINT},
    {"D32SFloatS8UInt", VK_FORMAT_D32_SFLOAT_S8_UINT},
    {"D32SFloat", VK_FORMAT_D32_SFLOAT},
    {"D16UNorm", VK_FORMAT_D16_UNORM},
};

constexpr u32 first_depth_value = 36;
constexpr u32 last_stencil_value = 38;

// Maps any value outside the table to 0, so lookups never index past the last row; for example, 41
// or 255 both read row 0 (R32G32B32_SFLOAT).
u32 clamp_value(u32 value)
{
  return value < format_count ? value : 0;
}

// An uncompressed format is a 1x1x1 block whose block size is the byte count of one texel.
constexpr FormatBlockInfo texel(u32 bytes)
{
  return {1, 1, 1, bytes, false};
}
// Block-compressed formats pack 4x4 texels of one depth slice into `bytes` bytes.
constexpr FormatBlockInfo block4x4(u32 bytes)
{
  return {4, 4, 1, bytes, true};
}

// Fills `info` only on a match; on false it is left as the caller had it. It covers the table's
// formats plus others that image and texture files may carry.
bool lookup_block_info(VkFormat format, FormatBlockInfo& info)
{
  switch (format)
  {
  case VK_FORMAT_R8_UNORM:
  case VK_FORMAT_R8_SNORM:
  case VK_FORMAT_R8_UINT:
  case VK_FORMAT_R8_SINT:
  case VK_FORMAT_R8_SRGB:
    info = texel(1);
    return true;
  case VK_FORMAT_R8G8_UNORM:
  case VK_FORMAT_R8G8_SNORM:
  case VK_FORMAT_R8G8_UINT:
  case VK_FORMAT_R8G8_SINT:
  case VK_FORMAT_R16_SFLOAT:
  case VK_FORMAT_R16_UNORM:
  case VK_FORMAT_R16_SNORM:
  case VK_FORMAT_R16_UINT:
  case VK_FORMAT_R16_SINT:
  case VK_FORMAT_B5G6R5_UNORM_PACK16:
  case VK_FORMAT_R5G6B5_UNORM_PACK16:
  case VK_FORMAT_B5G5R5A1_UNORM_PACK16:
  case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
  case VK_FORMAT_B4G4R4A4_UNORM_PACK16:
  case VK_FORMAT_D16_UNORM:
    info = texel(2);
    return true;
  case VK_FORMAT_D16_UNORM_S8_UINT: // as stored by buffer copies of the depth aspect
    info = texel(4);
    return true;
  case VK_FORMAT_R8G8B8A8_UNORM:
  case VK_FORMAT_R8G8B8A8_SNORM:
  case VK_FORMAT_R8G8B8A8_UINT:
  case VK_FORMAT_R8G8B8A8_SINT:
  case VK_FORMAT_R8G8B8A8_SRGB:
  case VK_FORMAT_B8G8R8A8_UNORM:
  case VK_FORMAT_B8G8R8A8_SNORM:
  case VK_FORMAT_B8G8R8A8_SRGB:
  case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
  case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
  case VK_FORMAT_A2B10G10R10_UINT_PACK32:
  case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
  case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32:
  case VK_FORMAT_R16G16_SFLOAT:
  case VK_FORMAT_R16G16_UNORM:
  case VK_FORMAT_R16G16_SNORM:
  case VK_FORMAT_R16G16_UINT:
  case VK_FORMAT_R16G16_SINT:
  case VK_FORMAT_R32_SFLOAT:
  case VK_FORMAT_R32_UINT:
  case VK_FORMAT_R32_SINT:
  case VK_FORMAT_D32_SFLOAT:
  case VK_FORMAT_D24_UNORM_S8_UINT:
  case VK_FORMAT_X8_D24_UNORM_PACK32:
    info = texel(4);
    return true;
  case VK_FORMAT_R16G16B16_SFLOAT:
    info = texel(6);
    return true;
  case VK_FORMAT_R16G16B16A16_SFLOAT:
  case VK_FORMAT_R16G16B16A16_UNORM:
  case VK_FORMAT_R16G16B16A16_SNORM:
  case VK_FORMAT_R16G16B16A16_UINT:
  case VK_FORMAT_R16G16B16A16_SINT:
  case VK_FORMAT_R32G32_SFLOAT:
  case VK_FORMAT_R32G32_UINT:
  case VK_FORMAT_R32G32_SINT:
  case VK_FORMAT_D32_SFLOAT_S8_UINT: // depth aspect copies use 4 bytes; the pair packs in 8
    info = texel(8);
    return true;
  case VK_FORMAT_R32G32B32_SFLOAT:
  case VK_FORMAT_R32G32B32_UINT:
  case VK_FORMAT_R32G32B32_SINT:
    info = texel(12);
    return true;
  case VK_FORMAT_R32G32B32A32_SFLOAT:
  case VK_FORMAT_R32G32B32A32_UINT:
  case VK_FORMAT_R32G32B32A32_SINT:
    info = texel(16);
    return true;
  case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
  case VK_FORMAT_BC1_RGB_SRGB_BLOCK:
  case VK_FORMAT_BC1_RGBA_UNORM_BLOCK:
  case VK_FORMAT_BC1_RGBA_SRGB_BLOCK:
  case VK_FORMAT_BC4_UNORM_BLOCK:
  case VK_FORMAT_BC4_SNORM_BLOCK:
    info = block4x4(8);
    return true;
  case VK_FORMAT_BC2_UNORM_BLOCK:
  case VK_FORMAT_BC2_SRGB_BLOCK:
  case VK_FORMAT_BC3_UNORM_BLOCK:
  case VK_FORMAT_BC3_SRGB_BLOCK:
  case VK_FORMAT_BC5_UNORM_BLOCK:
  case VK_FORMAT_BC5_SNORM_BLOCK:
  case VK_FORMAT_BC6H_UFLOAT_BLOCK:
  case VK_FORMAT_BC6H_SFLOAT_BLOCK:
  case VK_FORMAT_BC7_UNORM_BLOCK:
  case VK_FORMAT_BC7_SRGB_BLOCK:
    info = block4x4(16);
    return true;
  default:
    return false;
  }
}
} // namespace

// Goes through the u32 overload so that out-of-range enum values are clamped in one place.
VkFormat to_vulkan(Format format)
{
  return to_vulkan(static_cast<u32>(format));
}

VkFormat to_vulkan(u32 format_value)
{
  return format_table[clamp_value(format_value)].vulkan;
}

const char* format_name(Format format)
{
  return format_table[clamp_value(static_cast<u32>(format))].name;
}

// Linear scan with exact strcmp, so "r8unorm" does not match "R8UNorm"; `format` is written only
// when a row matches.
bool format_from_name(const char* name, Format& format)
{
  if (!name)
    return false;
  for (u32 value = 0; value < format_count; ++value)
  {
    if (std::strcmp(format_table[value].name, name) == 0)
    {
      format = static_cast<Format>(value);
      return true;
    }
  }
  return false;
}

// Linear scan over the table; the first row with this Vulkan format wins. Formats not in the
// table, such as VK_FORMAT_UNDEFINED, give false and leave `format` untouched.
bool format_from_vulkan(VkFormat vulkan_format, Format& format)
{
  for (u32 value = 0; value < format_count; ++value)
  {
    if (format_table[value].vulkan == vulkan_format)
    {
      format = static_cast<Format>(value);
      return true;
    }
  }
  return false;
}

const char* vulkan_format_name(VkFormat vulkan_format)
{
  Format format;
  // Goes through format_from_vulkan rather than format_name, so formats outside the table give
  // "Unknown" instead of the name of row 0.
  return format_from_vulkan(vulkan_format, format) ? format_table[static_cast<u32>(format)].name : "Unknown";
}

// Relies on the depth formats being the last rows of the table (values 36 to 40); a new format
// appended after them would count as depth.
bool is_depth(Format format)
{
  const u32 value = static_cast<u32>(format);
  return value >= first_depth_value && value < format_count;
}

bool has_stencil(Format format)
{
  const u32 value = static_cast<u32>(format);
  // The three combined depth-stencil formats sit at 36, 37 and 38, before the depth-only ones at
  // 39 and 40.
  return value >= first_depth_value && value <= last_stencil_value;
}

// Only table formats can pass: VK_FORMAT_X8_D24_UNORM_PACK32 is a depth format, but it is not in
// the table, so this returns false for it.
bool is_depth(VkFormat vulkan_format)
{
  Format format;
  return format_from_vulkan(vulkan_format, format) && is_depth(format);
}

bool has_stencil(VkFormat vulkan_format)
{
  Format format;
  return format_from_vulkan(vulkan_format, format) && has_stencil(format);
}

// Also answers for formats outside the engine table (BC7, BC4 and others), as uploads of texture
// files need.
bool get_format_block_info(VkFormat vulkan_format, FormatBlockInfo& info)
{
  return lookup_block_info(vulkan_format, info);
}

// Example: BC1 (4x4 blocks of 8 bytes) at 10x6x1 gives ceil(10/4)=3 by ceil(6/4)=2 by 1 blocks,
// which is 6 blocks and 48 bytes. R8G8B8A8 at 3x3x1 gives 9 one-texel blocks of 4 bytes, which is
// 36 bytes.
bool get_level_byte_size(VkFormat vulkan_format, u32 width, u32 height, u32 depth, u64& bytes)
{
  FormatBlockInfo info;
  // A zero dimension is refused here rather than giving a size of 0, so callers never size an
  // upload of nothing.
  if (!lookup_block_info(vulkan_format, info) || width == 0 || height == 0 || depth == 0)
    return false;
  // Rounding up makes a partial block at the edge count as a whole block, since compressed data
  // stores whole blocks only.
  const u64 blocks_x = (u64(width) + info.block_width - 1) / info.block_width;
  const u64 blocks_y = (u64(height) + info.block_height - 1) / info.block_height;
  const u64 blocks_z = (u64(depth) + info.block_depth - 1) / info.block_depth;
  // Each factor is below 2^32, so the first product cannot overflow; the rest are checked.
  const u64 plane = blocks_x * blocks_y;
  u64 volume;
  // The builtins return true when the product does not fit in u64; in that case the function
  // reports failure.
  if (__builtin_mul_overflow(plane, blocks_z, &volume) ||
      __builtin_mul_overflow(volume, u64(info.bytes_per_block), &bytes))
    return false;
  return true;
}
} // namespace Lumbra::Renderer
