// The five fixed samplers.
#include "renderer/src/samplers.h"

#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"

#include <cfloat>
#include <cstring>

namespace Lumbra::Renderer::Samplers
{
namespace
{
// One row per SamplerIndex value: its configuration name and its creation parameters.
struct SamplerDescription
{
  const char* name;
  VkFilter filter;
  VkSamplerMipmapMode mip_mode;
  VkSamplerAddressMode address_mode;
  bool compare;
};

// Row order must match the SamplerIndex values, because the index is the array position. Every row
// uses linear mip filtering, including the Nearest ones.
constexpr SamplerDescription descriptions[sampler_count] = {
    {"LinearClamp", VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
     false},
    {"LinearRepeat", VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, false},
    {"NearestClamp", VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
     false},
    {"NearestRepeat", VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT,
     false},
    {"Shadow", VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, true},
};

struct State
{
  // Null handles until `create_samplers` fills them in.
  VkSampler samplers[sampler_count] = {};
} state;
} // namespace

void create_samplers()
{
  const VkDevice device = RenderSystem::get_device();
  // Each sampler is created in table order into the slot with the same index. A failing
  // `vkCreateSampler` is only reported through LB_VK_CHECK, and the loop continues with the next
  // sampler.
  for (u32 i = 0; i < sampler_count; ++i)
  {
    const SamplerDescription& description = descriptions[i];
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = description.filter;
    info.minFilter = description.filter;
    info.mipmapMode = description.mip_mode;
    info.addressModeU = description.address_mode;
    info.addressModeV = description.address_mode;
    info.addressModeW = description.address_mode;
    info.mipLodBias = 0.0f;
    info.anisotropyEnable = VK_FALSE;
    info.maxAnisotropy = 1.0f;
    info.compareEnable = description.compare ? VK_TRUE : VK_FALSE;
    // Only Shadow enables comparison. It passes where the reference is less than the stored value.
    // For the other samplers compareOp has no effect.
    info.compareOp = description.compare ? VK_COMPARE_OP_LESS : VK_COMPARE_OP_NEVER;
    info.minLod = 0.0f;
    // maxLod of FLT_MAX leaves every mip level of an image reachable.
    info.maxLod = FLT_MAX;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;
    LB_VK_CHECK(vkCreateSampler(device, &info, nullptr, &state.samplers[i]));
    Helper::set_debug_name(VK_OBJECT_TYPE_SAMPLER, state.samplers[i], description.name);
  }
}

const VkSampler* get_samplers()
{
  return state.samplers;
}

VkSampler get_sampler(SamplerIndex index)
{
  const u32 i = static_cast<u32>(index);
  // An index outside the table gives a null handle instead of reading past the array.
  return i < sampler_count ? state.samplers[i] : VK_NULL_HANDLE;
}

const char* sampler_name(u32 index)
{
  return index < sampler_count ? descriptions[index].name : "";
}

// Matching is exact and case-sensitive through `strcmp`. A null name or an unknown name returns
// false and leaves `index` unchanged.
bool sampler_from_name(const char* name, SamplerIndex& index)
{
  if (!name)
    return false;
  for (u32 i = 0; i < sampler_count; ++i)
  {
    if (std::strcmp(name, descriptions[i].name) == 0)
    {
      index = static_cast<SamplerIndex>(i);
      return true;
    }
  }
  return false;
}
} // namespace Lumbra::Renderer::Samplers
