// Processor vendor, brand and the instruction-set features the engine's code paths use.
#include "core/compatibility_checks.h"

#include "core/log.h"
#include "core/platform/platform.h"

#include <cstring>

namespace Lumbra::Core
{
namespace
{
struct FeatureCheck
{
  const char* label;
  u32 leaf;
  int word; // 1 EBX, 2 ECX, 3 EDX
  u32 bit;
};

constexpr FeatureCheck features[] = {
    {"SSE", 1, 3, 25},
    {"SSE2", 1, 3, 26},
    {"SSE3", 1, 2, 0},
    {"SSE4.1", 1, 2, 19},
    {"AVX", 1, 2, 28},
    {"AVX2", 7, 1, 5},
    {"PRFCHW", 0x80000001, 2, 8},
};

// Words 1 and 2 select EBX and ECX; every other value, 3 included, falls through to EDX.
u32 register_word(const Platform::CpuidRegisters& r, int word)
{
  return word == 1 ? r.ebx : word == 2 ? r.ecx : r.edx;
}
} // namespace

void run_compatibility_checks()
{
  LB_INFO("Executing compatibility checks...");
  Log::indent();

  const Platform::CpuidRegisters leaf0 = Platform::cpuid(0);
  // Twelve vendor bytes plus the terminator, which the zero-initialised array already holds.
  char vendor[13] = {};
  // The vendor text is laid out in EBX, EDX, ECX order, so the copies are not in register order.
  std::memcpy(vendor + 0, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  const u32 highest_leaf = leaf0.eax;
  const u32 highest_extended = Platform::cpuid(0x80000000).eax;

  // A leaf above the highest one reported is never queried; its registers stay zero, so every
  // feature it would report reads as not supported.
  Platform::CpuidRegisters leaf1{}, leaf7{}, extended1{};
  if (highest_leaf >= 1)
    leaf1 = Platform::cpuid(1);
  if (highest_leaf >= 7)
    leaf7 = Platform::cpuid(7);
  if (highest_extended >= 0x80000001)
    extended1 = Platform::cpuid(0x80000001);

  // Three leaves of 16 bytes give 48 brand bytes, and the 49th stays zero. Without the extended
  // leaves brand[0] stays zero and "Unknown" is logged.
  char brand[49] = {};
  if (highest_extended >= 0x80000004)
  {
    for (u32 i = 0; i < 3; ++i)
    {
      const Platform::CpuidRegisters part = Platform::cpuid(0x80000002 + i);
      std::memcpy(brand + i * 16 + 0, &part.eax, 4);
      std::memcpy(brand + i * 16 + 4, &part.ebx, 4);
      std::memcpy(brand + i * 16 + 8, &part.ecx, 4);
      std::memcpy(brand + i * 16 + 12, &part.edx, 4);
    }
  }

  LB_INFO("CPU Vendor: %s", vendor);
  if (brand[0])
    LB_INFO("CPU Brand : %s", brand);
  else
    LB_INFO("CPU Brand : Unknown");

  LB_INFO("Checking required CPU features...");
  Log::indent();
  for (const FeatureCheck& feature : features)
  {
    const Platform::CpuidRegisters& r = feature.leaf == 1 ? leaf1 : feature.leaf == 7 ? leaf7 : extended1;
    // Shifts the chosen word so the feature bit lands in bit 0. For example, AVX2 tests bit 5 of
    // leaf 7's EBX.
    const bool supported = (register_word(r, feature.word) >> feature.bit) & 1u;
    LB_INFO("%s [%s]", feature.label, supported ? "Supported" : "Not Supported");
  }
  Log::unindent();
  LB_INFO("Done!");

  Log::unindent();
}
} // namespace Lumbra::Core
