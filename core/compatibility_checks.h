// The processor report and feature checks logged at start-up. They only inform.
#pragma once

namespace Lumbra::Core
{
void run_compatibility_checks();
}
