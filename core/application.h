// The engine's spine: the application hooks, the main routine (start-up, frame loop, shutdown)
// and the loop flags.
#pragma once
#include "core/types.h"

#include <string>

namespace Lumbra::Core
{
struct Ref;

// Six entry points a game built on the engine may fill; a null entry is skipped.
struct AppHooks
{
  void (*on_init)();                     // end of initialisation, before plugins load
  void (*on_shutdown)();                 // during shutdown
  void (*on_tick)(float dt);             // every frame, between the two game-state updates
  void (*on_world_unloaded)();           // after a world's entities are gone, before the next loads
  void (*on_editor_selection)(Ref node); // every editor frame, with the primary selection
  bool (*reserved)();                    // never called
};
AppHooks& app_hooks();
void set_default_app_hooks();

struct RunOptions
{
  std::string data_folder; // made the working directory before anything is read
  u32 frame_limit = 0;     // 0: run until quit is requested
  std::string world;       // loaded instead of the metadata's initial world when not empty
  std::string screenshot;  // written from the last rendered frame at shutdown when not empty
};

// The whole life of the engine; returns the process exit code.
int run_application(const RunOptions& options);

void request_quit();
bool quit_requested();
// Frees the mouse cursor for the current frame; it is captured again when nobody asks.
void request_free_cursor();
} // namespace Lumbra::Core
