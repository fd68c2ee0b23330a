// How passes hold buffers and images: a name with the handle last found for it, so a lookup by
// name happens only when the handle went stale or its slot now holds another record.
#pragma once
#include "core/name.h"
#include "core/ref.h"

namespace Lumbra::Renderer
{
struct NamedRef
{
  Core::Name name;
  Core::Ref ref; // the cache; invalid until the first resolve
};
} // namespace Lumbra::Renderer
