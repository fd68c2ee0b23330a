// The process-wide generator of 64-bit identifiers (entities, components, resources): one
// xorshift64 state (shifts 13, 7, 17), seeded once from the monotonic clock in milliseconds.
#pragma once
#include "core/types.h"

namespace Lumbra::Core
{
// Never 0 and never repeats within a process run (xorshift64 has period 2^64 - 1). Thread-safe.
u64 new_uuid();
} // namespace Lumbra::Core
