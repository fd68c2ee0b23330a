// The tools' random numbers: xorshift32 from a fixed seed, so generated data is the same every run.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Lumbra::Tools
{
struct Random
{
  std::uint32_t state;

  std::uint32_t next()
  {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  float unit() { return static_cast<float>(next() >> 8) / 16777216.0f; } // [0, 1)
  float range(float low, float high) { return low + (high - low) * unit(); }
  float noise() { return range(-1.0f, 1.0f); }
  std::uint32_t below(std::uint32_t count) { return next() % count; }
  template <typename T, std::size_t N> T pick(const T (&values)[N]) { return values[next() % N]; }
};
} // namespace Lumbra::Tools
