// Whether a vector holds only finite numbers (no NaN, no infinity): the check every place that
// takes positions, sizes or directions from files, plugins or maths makes before using them.
#pragma once
#include <glm/glm.hpp>

#include <cmath>

namespace Lumbra::Core
{
template <glm::length_t L, typename T, glm::qualifier Q> bool all_finite(const glm::vec<L, T, Q>& v)
{
  for (glm::length_t i = 0; i < L; ++i)
    if (!std::isfinite(v[i]))
      return false;
  return true;
}
} // namespace Lumbra::Core
