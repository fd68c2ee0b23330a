// The engine's statistics lines: rendering, general counts, memory heaps, the user-interface
// buffers and GPU memory, formatted from the live managers. The editor shows them in its overlay;
// the application logs them once the first world has loaded and at shutdown. Subsystems the
// engine does not have yet report zeros. Main thread only.
#pragma once

#include <string>
#include <vector>

namespace Lumbra::Editor::Statistics
{
// The lines in their fixed order, formatted now.
std::vector<std::string> format_lines();
// Logs each line at INFO.
void log_lines();
} // namespace Lumbra::Editor::Statistics
