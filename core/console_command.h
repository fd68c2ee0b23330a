// The console's command interpreter: reading, changing, listing, saving and reloading settings.
#pragma once

namespace Lumbra::Core
{
// Runs one console input line; results and failures are logged as CONSOLE messages.
void execute_console_command(const char* text);
// Carries out the change flags of settings that were changed at run time.
void apply_setting_change_flags(unsigned flags);
} // namespace Lumbra::Core
