// The executable's command-line options.
#pragma once
#include "core/types.h"

#include <string>

namespace Lumbra::Core
{
struct CommandLine
{
  std::string data_folder;       // empty: the default data folder
  u32 frames = 0;                // 0: run until the window closes
  std::string world;             // empty: the metadata's initial world
  std::string screenshot;        // empty: none; else the file the last rendered frame is written to,
                                 // made absolute against the current folder
  std::string save_world;        // empty: none; else the name the open world is saved as after the last frame
  std::string window_screenshot; // empty: none; else the file the last presented frame (as the window
                                 // shows it, panels included) is written to, made absolute
  bool editor = false;           // start in the editor: no splash, "Editing" on top before the first frame
  std::string select;            // with `editor`: the name of the entity selected at the start
  std::string language;          // empty: "english"; else the language selected after start-up
  bool help = false;
};

// Fills `result`; on an unknown option or a bad value returns false with a message in `error`.
bool parse_command_line(int argc, const char* const* argv, CommandLine& result, std::string& error);
const char* command_line_usage();

// The folder beside the executable when it holds "app_metadata.json", else the repository's
// sample data.
std::string default_data_folder();
} // namespace Lumbra::Core
