// DDS texture files: the reader that turns a file's bytes into a texture description (target,
// Vulkan format, extent, mip levels, layers and faces, and where every face and level lies in
// the file), and a small writer used by tests and tools to make such files.
//
// Accepted: legacy headers with FourCC DXT1 (-> BC1 RGBA, so one-bit alpha survives), DXT2/DXT3
// (BC2), DXT4/DXT5 (BC3), ATI1/BC4U/BC4S (BC4), ATI2/BC5U/BC5S (BC5), the numeric codes of the
// old float and 16-bit formats (36, 110 to 116), and uncompressed masks for RGBA8, BGRA8, BGRX8
// and 8-bit luminance (-> R8 unorm); DX10 headers with the DXGI formats of the engine's table
// and the other common ones (BC4, BC6H, BC7, R16, R16G16, ...). 2D, cube (all six faces), 3D,
// 1D and arrays, each with its mip chain.
// Every size is checked against the file length; nothing in the file is trusted.
#pragma once
#include "core/memory.h"
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer
{
enum class TextureTarget : u8
{
  Unsupported = 0,
  Texture1D = 1,
  Texture2D = 2,
  Texture3D = 3,
  Cube = 4,
  Texture1DArray = 5, // read fully; the image manager uploads only 1D, 2D, 3D and cube
  Texture2DArray = 6,
  CubeArray = 7,
};

const char* texture_target_name(TextureTarget target); // "1D", "2D", "3D", "Cube", ...

// One mip level of one face of one layer. `offset` counts from the file's first byte;
// `offset - data_offset` is the place in a staging buffer holding the whole data region.
struct TextureSubresource
{
  u64 offset = 0;
  u64 size = 0;
  u32 width = 0; // this level's extent in texels
  u32 height = 0;
  u32 depth = 0;
};

struct TextureDescription
{
  TextureTarget target = TextureTarget::Unsupported;
  VkFormat format = VK_FORMAT_UNDEFINED;
  u32 width = 0;
  u32 height = 0;
  u32 depth = 1; // above 1 only for 3D textures
  u32 mip_levels = 1;
  u32 layers = 1;      // array elements (1 unless an array target)
  u32 faces = 1;       // 6 for cube maps
  u64 data_offset = 0; // first byte of texel data in the file
  u64 data_size = 0;   // bytes of all subresources together (trailing bytes in the file excluded)
  // Index: (layer * faces + face) * mip_levels + level, which is also their order in the file.
  Core::Array<TextureSubresource> subresources;

  const TextureSubresource& subresource(u32 layer, u32 face, u32 level) const
  {
    return subresources[(size_t(layer) * faces + face) * mip_levels + level];
  }
};

// Parses a DDS file held in memory. On failure returns false, leaves `texture` with target
// Unsupported and sets `reason` to a short sentence (a static text, never null) for the caller's
// warning. `reason` may be null.
bool read_dds(const void* bytes, size_t size, TextureDescription& texture, const char** reason = nullptr);

// What write_dds puts in the header.
struct DdsWriteDescription
{
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  u32 width = 1;
  u32 height = 1;
  u32 depth = 1; // above 1 writes a volume texture
  u32 mip_levels = 1;
  u32 layers = 1;          // above 1 forces a DX10 header (array)
  bool cube = false;       // six faces per layer
  bool force_dx10 = false; // DX10 header even for formats that have a legacy code
};

// Bytes of texel data a description needs (every layer, face and level); 0 when the format is
// unknown or the sizes overflow.
u64 dds_data_size(const DdsWriteDescription& description);
// Writes header + `data` (exactly dds_data_size bytes, in file order) to `file`. False when the
// format cannot be written or the data size does not match.
bool write_dds(const DdsWriteDescription& description, const void* data, size_t size, Core::Array<u8>& file);
} // namespace Lumbra::Renderer
