// DDS texture files: header parsing with every size checked against the file, the format
// mapping of legacy and DX10 headers to Vulkan formats, and the writer used by tests and tools.
#include "renderer/src/dds_reader.h"

#include "renderer/src/formats.h"

#include <cstring>

namespace Lumbra::Renderer
{
namespace
{
// A file starts with a 4-byte magic and a 124-byte header, so legacy pixel data begins at byte
// 128. A DX10 header adds 20 bytes, so DX10 data begins at byte 148.
constexpr u32 magic_size = 4;
constexpr u32 header_size = 124;
constexpr u32 pixel_format_size = 32;
constexpr u32 dx10_header_size = 20;
constexpr u64 legacy_data_offset = magic_size + header_size;

// Byte positions inside the file (the magic included).
constexpr u32 at_header_size = 4;
constexpr u32 at_flags = 8;
constexpr u32 at_height = 12;
constexpr u32 at_width = 16;
constexpr u32 at_pitch = 20;
constexpr u32 at_depth = 24;
constexpr u32 at_mip_count = 28;
// The pixel format block starts here, with its own size field, which read_dds requires to be 32.
constexpr u32 at_format_size = 76;
constexpr u32 at_format_flags = 80;
constexpr u32 at_four_cc = 84;
constexpr u32 at_bit_count = 88;
constexpr u32 at_red_mask = 92;
constexpr u32 at_green_mask = 96;
constexpr u32 at_blue_mask = 100;
constexpr u32 at_alpha_mask = 104;
constexpr u32 at_caps = 108;
constexpr u32 at_caps2 = 112;
// The DX10 header follows the legacy header directly, so its first field sits at
// legacy_data_offset. Its fields are read only after the size check for 148 bytes.
constexpr u32 at_dxgi_format = 128;
constexpr u32 at_dimension = 132;
constexpr u32 at_misc_flags = 136;
constexpr u32 at_array_size = 140;

constexpr u32 flag_caps = 0x1;
constexpr u32 flag_height = 0x2;
constexpr u32 flag_width = 0x4;
constexpr u32 flag_pitch = 0x8;
constexpr u32 flag_pixel_format = 0x1000;
constexpr u32 flag_mip_count = 0x20000;
// The writer sets exactly one of flag_pitch and flag_linear_size, depending on whether the format
// is block compressed.
constexpr u32 flag_linear_size = 0x80000;
constexpr u32 flag_depth = 0x800000;

constexpr u32 pixel_alpha = 0x1;
constexpr u32 pixel_four_cc = 0x4;
constexpr u32 pixel_rgb = 0x40;
constexpr u32 pixel_luminance = 0x20000;
constexpr u32 pixel_bump = 0x80000;

constexpr u32 caps_complex = 0x8;
constexpr u32 caps_texture = 0x1000;
constexpr u32 caps_mipmap = 0x400000;
constexpr u32 caps2_cube = 0x200;
// These are the six per-face bits. A legacy cube is accepted only when all of them are set.
constexpr u32 caps2_all_faces = 0xFC00;
constexpr u32 caps2_volume = 0x200000;

// These are the resource dimension values of the DX10 header. Any other value is rejected.
constexpr u32 dimension_1d = 2;
constexpr u32 dimension_2d = 3;
constexpr u32 dimension_3d = 4;
constexpr u32 misc_cube = 0x4;

// Packs the characters little-endian with the first in the low byte. read_u32 of the bytes "DX10"
// in a file therefore equals four_cc('D','X','1','0').
constexpr u32 four_cc(char a, char b, char c, char d)
{
  return u32(u8(a)) | (u32(u8(b)) << 8) | (u32(u8(c)) << 16) | (u32(u8(d)) << 24);
}

struct FourCcFormat
{
  u32 code;
  VkFormat format;
};

// DXT1 maps to BC1 RGBA: the same blocks decode identically when opaque, and files that use the
// one-bit alpha mode keep their transparency (the RGB variant would turn it black and opaque).
constexpr FourCcFormat four_cc_formats[] = {
    {four_cc('D', 'X', 'T', '1'), VK_FORMAT_BC1_RGBA_UNORM_BLOCK},
    {four_cc('D', 'X', 'T', '3'), VK_FORMAT_BC2_UNORM_BLOCK},
    {four_cc('D', 'X', 'T', '2'), VK_FORMAT_BC2_UNORM_BLOCK},
    {four_cc('D', 'X', 'T', '5'), VK_FORMAT_BC3_UNORM_BLOCK},
    {four_cc('D', 'X', 'T', '4'), VK_FORMAT_BC3_UNORM_BLOCK},
    {four_cc('A', 'T', 'I', '1'), VK_FORMAT_BC4_UNORM_BLOCK},
    {four_cc('B', 'C', '4', 'U'), VK_FORMAT_BC4_UNORM_BLOCK},
    {four_cc('B', 'C', '4', 'S'), VK_FORMAT_BC4_SNORM_BLOCK},
    {four_cc('A', 'T', 'I', '2'), VK_FORMAT_BC5_UNORM_BLOCK},
    {four_cc('B', 'C', '5', 'U'), VK_FORMAT_BC5_UNORM_BLOCK},
    {four_cc('B', 'C', '5', 'S'), VK_FORMAT_BC5_SNORM_BLOCK},
    // The old Direct3D format numbers stored in the FourCC field.
    {36, VK_FORMAT_R16G16B16A16_UNORM},
    {110, VK_FORMAT_R16G16B16A16_SNORM},
    {111, VK_FORMAT_R16_SFLOAT},
    {112, VK_FORMAT_R16G16_SFLOAT},
    {113, VK_FORMAT_R16G16B16A16_SFLOAT},
    {114, VK_FORMAT_R32_SFLOAT},
    {115, VK_FORMAT_R32G32_SFLOAT},
    {116, VK_FORMAT_R32G32B32A32_SFLOAT},
};

struct MaskFormat
{
  u32 flags; // pixel_rgb, pixel_luminance or pixel_bump
  u32 bit_count;
  u32 red, green, blue, alpha;
  VkFormat format;
};

// Uncompressed layouts by their channel masks. X8 variants (alpha mask 0) read as the alpha
// format; their fourth byte is whatever the writer left there.
constexpr MaskFormat mask_formats[] = {
    {pixel_rgb, 32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000, VK_FORMAT_R8G8B8A8_UNORM},
    {pixel_rgb, 32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0x00000000, VK_FORMAT_R8G8B8A8_UNORM},
    {pixel_rgb, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000, VK_FORMAT_B8G8R8A8_UNORM},
    {pixel_rgb, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0x00000000, VK_FORMAT_B8G8R8A8_UNORM},
    {pixel_rgb, 32, 0x000003FF, 0x000FFC00, 0x3FF00000, 0xC0000000, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {pixel_rgb, 32, 0x0000FFFF, 0xFFFF0000, 0x00000000, 0x00000000, VK_FORMAT_R16G16_UNORM},
    {pixel_luminance, 8, 0x000000FF, 0, 0, 0, VK_FORMAT_R8_UNORM},
    {pixel_luminance, 16, 0x0000FFFF, 0, 0, 0, VK_FORMAT_R16_UNORM},
    {pixel_luminance, 16, 0x000000FF, 0, 0, 0x0000FF00, VK_FORMAT_R8G8_UNORM},
    {pixel_bump, 16, 0x000000FF, 0x0000FF00, 0, 0, VK_FORMAT_R8G8_SNORM},
};

struct DxgiFormat
{
  u32 dxgi;
  VkFormat format;
};

// Where one Vulkan format has several DXGI codes, the first entry is the one the writer uses.
constexpr DxgiFormat dxgi_formats[] = {
    {2, VK_FORMAT_R32G32B32A32_SFLOAT},
    {3, VK_FORMAT_R32G32B32A32_UINT},
    {4, VK_FORMAT_R32G32B32A32_SINT},
    {6, VK_FORMAT_R32G32B32_SFLOAT},
    {7, VK_FORMAT_R32G32B32_UINT},
    {8, VK_FORMAT_R32G32B32_SINT},
    {10, VK_FORMAT_R16G16B16A16_SFLOAT},
    {11, VK_FORMAT_R16G16B16A16_UNORM},
    {12, VK_FORMAT_R16G16B16A16_UINT},
    {13, VK_FORMAT_R16G16B16A16_SNORM},
    {14, VK_FORMAT_R16G16B16A16_SINT},
    {16, VK_FORMAT_R32G32_SFLOAT},
    {17, VK_FORMAT_R32G32_UINT},
    {18, VK_FORMAT_R32G32_SINT},
    {24, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {25, VK_FORMAT_A2B10G10R10_UINT_PACK32},
    {26, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
    {28, VK_FORMAT_R8G8B8A8_UNORM},
    {29, VK_FORMAT_R8G8B8A8_SRGB},
    {30, VK_FORMAT_R8G8B8A8_UINT},
    {31, VK_FORMAT_R8G8B8A8_SNORM},
    {32, VK_FORMAT_R8G8B8A8_SINT},
    {34, VK_FORMAT_R16G16_SFLOAT},
    {35, VK_FORMAT_R16G16_UNORM},
    {36, VK_FORMAT_R16G16_UINT},
    {37, VK_FORMAT_R16G16_SNORM},
    {38, VK_FORMAT_R16G16_SINT},
    {41, VK_FORMAT_R32_SFLOAT},
    {42, VK_FORMAT_R32_UINT},
    {43, VK_FORMAT_R32_SINT},
    {49, VK_FORMAT_R8G8_UNORM},
    {50, VK_FORMAT_R8G8_UINT},
    {51, VK_FORMAT_R8G8_SNORM},
    {52, VK_FORMAT_R8G8_SINT},
    {54, VK_FORMAT_R16_SFLOAT},
    {56, VK_FORMAT_R16_UNORM},
    {57, VK_FORMAT_R16_UINT},
    {58, VK_FORMAT_R16_SNORM},
    {59, VK_FORMAT_R16_SINT},
    {61, VK_FORMAT_R8_UNORM},
    {62, VK_FORMAT_R8_UINT},
    {63, VK_FORMAT_R8_SNORM},
    {64, VK_FORMAT_R8_SINT},
    {67, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32},
    {71, VK_FORMAT_BC1_RGBA_UNORM_BLOCK},
    {72, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
    {74, VK_FORMAT_BC2_UNORM_BLOCK},
    {75, VK_FORMAT_BC2_SRGB_BLOCK},
    {77, VK_FORMAT_BC3_UNORM_BLOCK},
    {78, VK_FORMAT_BC3_SRGB_BLOCK},
    {80, VK_FORMAT_BC4_UNORM_BLOCK},
    {81, VK_FORMAT_BC4_SNORM_BLOCK},
    {83, VK_FORMAT_BC5_UNORM_BLOCK},
    {84, VK_FORMAT_BC5_SNORM_BLOCK},
    {87, VK_FORMAT_B8G8R8A8_UNORM},
    {88, VK_FORMAT_B8G8R8A8_UNORM}, // B8G8R8X8: the fourth byte is not alpha
    {91, VK_FORMAT_B8G8R8A8_SRGB},
    {93, VK_FORMAT_B8G8R8A8_SRGB},
    {95, VK_FORMAT_BC6H_UFLOAT_BLOCK},
    {96, VK_FORMAT_BC6H_SFLOAT_BLOCK},
    {98, VK_FORMAT_BC7_UNORM_BLOCK},
    {99, VK_FORMAT_BC7_SRGB_BLOCK},
};

// Reads little-endian regardless of the host's byte order. The caller keeps at + 3 inside the
// buffer: read_dds checks the size before reading any field.
u32 read_u32(const u8* bytes, u32 at)
{
  return u32(bytes[at]) | (u32(bytes[at + 1]) << 8) | (u32(bytes[at + 2]) << 16) | (u32(bytes[at + 3]) << 24);
}

void write_u32(u8* bytes, u32 at, u32 value)
{
  bytes[at] = u8(value);
  bytes[at + 1] = u8(value >> 8);
  bytes[at + 2] = u8(value >> 16);
  bytes[at + 3] = u8(value >> 24);
}

// The first match wins.
VkFormat format_from_four_cc(u32 code)
{
  for (const FourCcFormat& entry : four_cc_formats)
    if (entry.code == code)
      return entry.format;
  return VK_FORMAT_UNDEFINED;
}

// An entry matches when it shares at least one flag bit with the file and its bit count and all
// four masks are equal. For example, a 32-bit RGB file with masks FF, FF00, FF0000 and no alpha
// flag has its alpha read as 0 and matches the X8 entry, which gives R8G8B8A8_UNORM.
VkFormat format_from_masks(const u8* bytes)
{
  const u32 flags = read_u32(bytes, at_format_flags);
  const u32 bit_count = read_u32(bytes, at_bit_count);
  const u32 red = read_u32(bytes, at_red_mask);
  const u32 green = read_u32(bytes, at_green_mask);
  const u32 blue = read_u32(bytes, at_blue_mask);
  // Without the alpha-pixels flag the alpha mask carries no meaning.
  const u32 alpha = (flags & pixel_alpha) ? read_u32(bytes, at_alpha_mask) : 0;
  for (const MaskFormat& entry : mask_formats)
  {
    if ((flags & entry.flags) && entry.bit_count == bit_count && entry.red == red && entry.green == green &&
        entry.blue == blue && entry.alpha == alpha)
      return entry.format;
  }
  return VK_FORMAT_UNDEFINED;
}

VkFormat format_from_dxgi(u32 dxgi)
{
  for (const DxgiFormat& entry : dxgi_formats)
    if (entry.dxgi == dxgi)
      return entry.format;
  return VK_FORMAT_UNDEFINED;
}

// Returns 0 for a format with no DXGI code, and write_dds treats that as failure. Because the
// first entry wins, B8G8R8A8_UNORM is written as 87, not 88.
u32 dxgi_from_format(VkFormat format)
{
  // The engine table's BC1 formats are the RGB variants; DDS has one BC1 code for both.
  if (format == VK_FORMAT_BC1_RGB_UNORM_BLOCK)
    format = VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
  if (format == VK_FORMAT_BC1_RGB_SRGB_BLOCK)
    format = VK_FORMAT_BC1_RGBA_SRGB_BLOCK;
  for (const DxgiFormat& entry : dxgi_formats)
    if (entry.format == format)
      return entry.dxgi;
  return 0;
}

// Returns floor(log2(largest)) + 1 levels. For example, 256 gives 9, 300 gives 9, and 1 gives 1.
u32 full_chain_length(u32 largest)
{
  u32 levels = 1;
  while (largest > 1)
  {
    largest >>= 1;
    ++levels;
  }
  return levels;
}

u32 level_extent(u32 extent, u32 level)
{
  // Each level halves the extent, with a floor of 1. Shifts of 32 or more are excluded because
  // they are undefined for u32. For example, 5 gives 5, 2, 1, and then 1 again at level 3.
  return level < 32 && (extent >> level) > 0 ? extent >> level : 1;
}

bool fail(TextureDescription& texture, const char** reason, const char* text)
{
  // Resets the description, so a failed read never leaves a half-filled one. `reason` may be null.
  texture = TextureDescription{};
  if (reason)
    *reason = text;
  return false;
}

// Sizes every subresource in file order and checks they fit between the data offset and the
// file's end. `texture` holds format, extent, levels, layers and faces.
bool lay_out(TextureDescription& texture, u64 file_size, const char** reason)
{
  // layers is at most 2^32 − 1, faces at most 6 and levels at most 32, so this product fits in
  // u64. read_dds has already checked that the file is at least data_offset bytes long, so the
  // subtraction cannot wrap.
  const u64 subresource_count = u64(texture.layers) * texture.faces * texture.mip_levels;
  // Every subresource takes at least one byte, so a count above the bytes left is a lying header;
  // this also bounds the array reserved below by the file size.
  if (subresource_count > file_size - texture.data_offset)
    return fail(texture, reason, "Texture data is larger than the file.");

  // read_dds caps mip_levels at the full chain length, which is at most 32, so 33 slots are always
  // enough.
  u64 level_sizes[33];
  u64 chain_size = 0;
  for (u32 level = 0; level < texture.mip_levels; ++level)
  {
    const u32 width = level_extent(texture.width, level);
    const u32 height = level_extent(texture.height, level);
    const u32 depth = level_extent(texture.depth, level);
    // A level size the format cannot give, or a chain sum that would pass 2^64, rejects the file.
    if (!get_level_byte_size(texture.format, width, height, depth, level_sizes[level]) ||
        __builtin_add_overflow(chain_size, level_sizes[level], &chain_size))
      return fail(texture, reason, "Texture sizes overflow.");
  }
  u64 total;
  // layers × faces cannot overflow in u64. Only the product with the chain size needs the check.
  if (__builtin_mul_overflow(chain_size, u64(texture.layers) * texture.faces, &total))
    return fail(texture, reason, "Texture sizes overflow.");
  if (total > file_size - texture.data_offset)
    return fail(texture, reason, "Texture data is larger than the file.");

  texture.data_size = total;
  texture.subresources.clear();
  texture.subresources.reserve(size_t(subresource_count));
  u64 offset = texture.data_offset;
  // Each layer or face stores its whole mip chain before the next one starts. A 2-level cube is
  // laid out as face 0 level 0, face 0 level 1, face 1 level 0, and so on.
  for (u64 image = 0; image < u64(texture.layers) * texture.faces; ++image)
  {
    for (u32 level = 0; level < texture.mip_levels; ++level)
    {
      TextureSubresource subresource;
      subresource.offset = offset;
      subresource.size = level_sizes[level];
      subresource.width = level_extent(texture.width, level);
      subresource.height = level_extent(texture.height, level);
      subresource.depth = level_extent(texture.depth, level);
      texture.subresources.push_back(subresource);
      offset += level_sizes[level];
    }
  }
  return true;
}
} // namespace

const char* texture_target_name(TextureTarget target)
{
  switch (target)
  {
  case TextureTarget::Texture1D:
    return "1D";
  case TextureTarget::Texture2D:
    return "2D";
  case TextureTarget::Texture3D:
    return "3D";
  case TextureTarget::Cube:
    return "Cube";
  case TextureTarget::Texture1DArray:
    return "1D Array";
  case TextureTarget::Texture2DArray:
    return "2D Array";
  case TextureTarget::CubeArray:
    return "Cube Array";
  default:
    return "Unsupported";
  }
}

bool read_dds(const void* data, size_t size, TextureDescription& texture, const char** reason)
{
  texture = TextureDescription{};
  const u8* bytes = static_cast<const u8*>(data);
  // At least 128 bytes guarantees that every legacy header field read below is in bounds.
  if (!bytes || size < legacy_data_offset)
    return fail(texture, reason, "File is smaller than a DDS header.");
  if (std::memcmp(bytes, "DDS ", magic_size) != 0)
    return fail(texture, reason, "File does not start with the DDS magic.");
  if (read_u32(bytes, at_header_size) != header_size || read_u32(bytes, at_format_size) != pixel_format_size)
    return fail(texture, reason, "DDS header sizes are wrong.");

  const u32 format_flags = read_u32(bytes, at_format_flags);
  const u32 caps2 = read_u32(bytes, at_caps2);
  texture.width = read_u32(bytes, at_width);
  texture.height = read_u32(bytes, at_height);
  // Pitch and linear size are not read: rows are tightly packed in every layout accepted here,
  // so sizes follow from format and extent alone and a wrong pitch cannot mislead the reader.
  const u32 mip_count = read_u32(bytes, at_mip_count);
  // Many writers fill the count without setting its flag; zero means one level either way.
  texture.mip_levels = mip_count == 0 ? 1 : mip_count;

  bool volume = false;
  bool cube = false;
  bool one_dimensional = false;
  const u32 four = read_u32(bytes, at_four_cc);
  // The DX10 header is used only when the FourCC flag is set and the code is "DX10". Otherwise the
  // same FourCC goes through the legacy table.
  if ((format_flags & pixel_four_cc) && four == four_cc('D', 'X', '1', '0'))
  {
    if (size < legacy_data_offset + dx10_header_size)
      return fail(texture, reason, "File is smaller than a DX10 DDS header.");
    texture.data_offset = legacy_data_offset + dx10_header_size;
    texture.format = format_from_dxgi(read_u32(bytes, at_dxgi_format));
    if (texture.format == VK_FORMAT_UNDEFINED)
      return fail(texture, reason, "Unsupported DXGI format.");
    const u32 dimension = read_u32(bytes, at_dimension);
    // For a cube, the array size counts whole cubes, and the six faces are counted separately in
    // `faces`.
    texture.layers = read_u32(bytes, at_array_size);
    if (texture.layers == 0)
      return fail(texture, reason, "Array size is zero.");
    if (dimension == dimension_1d)
      one_dimensional = true;
    else if (dimension == dimension_3d)
      volume = true;
    else if (dimension != dimension_2d)
      return fail(texture, reason, "Unsupported resource dimension.");
    // Only a 2D resource can be a cube. The cube flag on a 1D or 3D resource is ignored.
    cube = dimension == dimension_2d && (read_u32(bytes, at_misc_flags) & misc_cube);
    if (volume && texture.layers != 1)
      return fail(texture, reason, "Volume texture with array layers.");
  }
  else
  {
    texture.data_offset = legacy_data_offset;
    // The FourCC flag takes precedence over the mask flags when both are set.
    if (format_flags & pixel_four_cc)
      texture.format = format_from_four_cc(four);
    else if (format_flags & (pixel_rgb | pixel_luminance | pixel_bump))
      texture.format = format_from_masks(bytes);
    if (texture.format == VK_FORMAT_UNDEFINED)
      return fail(texture, reason, "Unsupported pixel format.");
    if (caps2 & caps2_cube)
    {
      // Partial cube maps were a Direct3D 9 feature; a cube image needs every face.
      if ((caps2 & caps2_all_faces) != caps2_all_faces)
        return fail(texture, reason, "Cube map without all six faces.");
      cube = true;
    }
    else if (caps2 & caps2_volume)
      volume = true;
  }

  // Depth is read only for volumes. Every other texture is 1 deep whatever the header holds.
  texture.depth = volume ? read_u32(bytes, at_depth) : 1;
  if (texture.width == 0 || texture.height == 0 || texture.depth == 0)
    return fail(texture, reason, "Texture has a zero width, height or depth.");
  if (one_dimensional && texture.height != 1)
    return fail(texture, reason, "1D texture with a height above 1.");
  if (cube && texture.width != texture.height)
    return fail(texture, reason, "Cube map faces are not square.");
  u32 largest = texture.width > texture.height ? texture.width : texture.height;
  largest = largest > texture.depth ? largest : texture.depth;
  // The largest of width, height and depth bounds the level count. For example, a 256 × 128
  // texture allows at most 9 levels.
  if (texture.mip_levels > full_chain_length(largest))
    return fail(texture, reason, "Mip count exceeds the full mip chain.");

  texture.faces = cube ? 6 : 1;
  if (volume)
    texture.target = TextureTarget::Texture3D;
  else if (cube)
    texture.target = texture.layers > 1 ? TextureTarget::CubeArray : TextureTarget::Cube;
  else if (one_dimensional)
    texture.target = texture.layers > 1 ? TextureTarget::Texture1DArray : TextureTarget::Texture1D;
  else
    texture.target = texture.layers > 1 ? TextureTarget::Texture2DArray : TextureTarget::Texture2D;

  const TextureTarget target = texture.target;
  // On failure lay_out has already reset the description and set `reason`.
  if (!lay_out(texture, size, reason))
    return false;
  texture.target = target;
  return true;
}

u64 dds_data_size(const DdsWriteDescription& description)
{
  // 0 means the description cannot be written. The 32-level cap also keeps level_extent's shifts
  // below 32.
  if (description.width == 0 || description.height == 0 || description.depth == 0 ||
      description.mip_levels == 0 || description.mip_levels > 32 || description.layers == 0)
    return 0;
  u64 chain = 0;
  for (u32 level = 0; level < description.mip_levels; ++level)
  {
    u64 bytes;
    if (!get_level_byte_size(description.format, level_extent(description.width, level),
                             level_extent(description.height, level), level_extent(description.depth, level),
                             bytes) ||
        __builtin_add_overflow(chain, bytes, &chain))
      return 0;
  }
  u64 total;
  // A cube multiplies the chain by 6 per layer. For example, 2 cube layers hold 12 chains.
  if (__builtin_mul_overflow(chain, u64(description.layers) * (description.cube ? 6 : 1), &total))
    return 0;
  return total;
}

bool write_dds(const DdsWriteDescription& description, const void* data, size_t size, Core::Array<u8>& file)
{
  const u64 expected = dds_data_size(description);
  if (expected == 0 || expected != size || !data)
    return false;
  // A volume cannot also be a cube or an array.
  if (description.depth > 1 && (description.cube || description.layers > 1))
    return false;

  u32 four = 0;
  const MaskFormat* masks = nullptr;
  // A legacy header cannot record an array size, so arrays and forced writes always take the DX10
  // path.
  const bool legacy_possible = !description.force_dx10 && description.layers == 1;
  if (legacy_possible)
  {
    VkFormat format = description.format;
    // BC1 RGB has no FourCC entry of its own and is written as DXT1. The sRGB BC1 formats have no
    // FourCC at all and fall through to DX10.
    if (format == VK_FORMAT_BC1_RGB_UNORM_BLOCK)
      format = VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    for (const FourCcFormat& entry : four_cc_formats)
    {
      if (entry.format == format)
      {
        four = entry.code;
        break;
      }
    }
    // Masks are searched only when no FourCC matched. The first entry with the format wins, so
    // R8G8B8A8_UNORM gets the entry with an alpha mask, not the X8 one.
    for (const MaskFormat& entry : mask_formats)
    {
      if (!four && entry.format == format)
      {
        masks = &entry;
        break;
      }
    }
  }
  const bool dx10 = !four && !masks;
  const u32 dxgi = dx10 ? dxgi_from_format(description.format) : 0;
  if (dx10 && dxgi == 0)
    return false;

  const size_t header_bytes = legacy_data_offset + (dx10 ? dx10_header_size : 0);
  // The buffer is zero-filled, so every header field not written below reads as 0.
  file.assign(header_bytes + size, 0);
  u8* bytes = file.data();
  std::memcpy(bytes, "DDS ", magic_size);
  const bool volume = description.depth > 1;
  FormatBlockInfo info;
  get_format_block_info(description.format, info);
  u32 flags = flag_caps | flag_height | flag_width | flag_pixel_format | flag_mip_count;
  flags |= info.compressed ? flag_linear_size : flag_pitch;
  if (volume)
    flags |= flag_depth;
  write_u32(bytes, at_header_size, header_size);
  write_u32(bytes, at_flags, flags);
  write_u32(bytes, at_height, description.height);
  write_u32(bytes, at_width, description.width);
  u64 top_level = 0;
  // The pitch field holds the whole top level for compressed formats (full height, depth 1) and
  // one row for uncompressed formats (height 1). The read ignores this field.
  get_level_byte_size(description.format, description.width, info.compressed ? description.height : 1, 1,
                      top_level);
  write_u32(bytes, at_pitch, u32(top_level));
  // A depth of 0 marks a non-volume, matching flag_depth being left clear.
  write_u32(bytes, at_depth, volume ? description.depth : 0);
  write_u32(bytes, at_mip_count, description.mip_levels);
  write_u32(bytes, at_format_size, pixel_format_size);
  if (masks)
  {
    // The alpha-pixels flag is set exactly when the entry has an alpha mask, so format_from_masks
    // reads the mask back and picks the same entry.
    write_u32(bytes, at_format_flags, masks->flags | (masks->alpha ? pixel_alpha : 0));
    write_u32(bytes, at_bit_count, masks->bit_count);
    write_u32(bytes, at_red_mask, masks->red);
    write_u32(bytes, at_green_mask, masks->green);
    write_u32(bytes, at_blue_mask, masks->blue);
    write_u32(bytes, at_alpha_mask, masks->alpha);
  }
  else
  {
    write_u32(bytes, at_format_flags, pixel_four_cc);
    write_u32(bytes, at_four_cc, dx10 ? four_cc('D', 'X', '1', '0') : four);
  }
  u32 caps = caps_texture;
  if (description.mip_levels > 1 || description.cube || volume)
    caps |= caps_complex;
  if (description.mip_levels > 1)
    caps |= caps_mipmap;
  write_u32(bytes, at_caps, caps);
  u32 caps2 = 0;
  if (description.cube)
    caps2 |= caps2_cube | caps2_all_faces;
  if (volume)
    caps2 |= caps2_volume;
  write_u32(bytes, at_caps2, caps2);
  if (dx10)
  {
    write_u32(bytes, at_dxgi_format, dxgi);
    // The writer records only 2D or 3D dimensions. A 1D texture is written as a 2D one with height
    // 1.
    write_u32(bytes, at_dimension, volume ? dimension_3d : dimension_2d);
    write_u32(bytes, at_misc_flags, description.cube ? misc_cube : 0);
    // For a cube, this counts cubes, matching how read_dds reads it back.
    write_u32(bytes, at_array_size, description.layers);
  }
  std::memcpy(bytes + header_bytes, data, size);
  return true;
}
} // namespace Lumbra::Renderer
