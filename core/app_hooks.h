// The application hooks a game fills, and the loop's requests any layer may raise: quit, and a
// free mouse cursor for the current frame.
#pragma once
#include "core/ref.h"

namespace Lumbra::Core
{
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

void request_quit();
bool quit_requested();
// Frees the mouse cursor for the current frame; it is captured again when nobody asks.
void request_free_cursor();
// True once per frame after a request; the frame loop asks it before capturing the cursor.
bool take_free_cursor_request();
} // namespace Lumbra::Core
