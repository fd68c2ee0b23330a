// The fixed samplers every shader reaches through "Global Samplers": created once, in index order,
// never replaced. The index is the element in the sampler array and the configuration name.
#pragma once
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer::Samplers
{
enum class SamplerIndex : u32
{
  LinearClamp = 0,
  LinearRepeat = 1,
  NearestClamp = 2,
  NearestRepeat = 3,
  Shadow = 4,
};
constexpr u32 sampler_count = 5;

// Creates the five samplers on the render system's device.
void create_samplers();
// The samplers in index order (sampler_count entries; null handles before create_samplers).
const VkSampler* get_samplers();
VkSampler get_sampler(SamplerIndex index);
// The configuration name of an index ("LinearClamp"); "" outside the table.
const char* sampler_name(u32 index);
// Configuration name -> index; false for an unknown name.
bool sampler_from_name(const char* name, SamplerIndex& index);
} // namespace Lumbra::Renderer::Samplers
