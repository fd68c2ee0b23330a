// The console's command interpreter: reading, changing, listing, saving and reloading settings.
#pragma once

#include <span>

namespace Lumbra::Core
{
// Runs one console input line; results and failures are logged as CONSOLE messages.
void execute_console_command(const char* text);
// The words the interpreter takes besides setting names ("ls", "load_settings",
// "save_user_settings"), for completion.
std::span<const char* const> console_command_names();
// Carries out the change flags of settings that were changed at run time.
void apply_setting_change_flags(unsigned flags);
} // namespace Lumbra::Core
