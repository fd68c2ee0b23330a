// The engine's spine: the main routine (start-up, frame loop, shutdown) and the default hooks.
#pragma once
#include "core/app_hooks.h"
#include "core/types.h"

#include <string>

namespace Lumbra::Core
{
// Fills the hooks with the engine's defaults: on_init registers the built-in game states. The
// main routine calls it first; a game replaces entries afterwards, before run_application.
void set_default_app_hooks();

struct RunOptions
{
  std::string data_folder; // made the working directory before anything is read
  u32 frame_limit = 0;     // 0: run until quit is requested
  std::string world;       // loaded instead of the metadata's initial world when not empty
  std::string screenshot;  // written from the last rendered frame at shutdown when not empty
  std::string save_world;  // the open world is saved under this name after the last frame when not empty
  std::string window_screenshot; // the last presented frame, as the window shows it, when not empty
  bool editor = false; // no splash; the initial game state is set and "Editing" pushed before the first frame
  std::string select;  // with `editor`: the entity selected at the start (a warning when there is none)
  std::string language; // selected after start-up instead of "english" when not empty
};

// The whole life of the engine with the hooks as they are; returns the process exit code: 0, or 1
// when the data folder cannot be opened or the world could not be saved as asked.
int run_application(const RunOptions& options);
} // namespace Lumbra::Core
