// The editor shell: the game state "Editing" (entered through the global binding
// "ActivateEditor" or `lumbra --editor`, left for play through "Game Mode"), its fixed layout of
// panels (placed on first use, then where the user leaves them, as "imgui.ini" remembers), the
// tool bar with the selection and gizmo tools and the editing settings popup, the main menu, the
// prefab browser, the frame time and statistics overlays, and the interface frame around every
// engine frame. Main thread only.
#pragma once

#include "core/types.h"

#include <string>

namespace Lumbra::Editor
{
// Registers "Editing" and creates the interface context (with the ImGui pass running).
void init();
void shutdown();

// Around the engine frame's updates: starts and ends the interface frame (an empty one while
// the editor is not on top, so nothing stays drawn).
void begin_frame(float dt);
void end_frame();

// "Game Mode": stores the open world as the next world state and sets the play state "Main"; the
// next entry into "Editing" restores that state (and removes it) unless `keep_world_on_return`
// (Ctrl held on the click). A failed store stays in the editor; false.
bool start_game_mode(bool keep_world_on_return);

// The active tool: 0 selection, 1 translation, 2 rotation, 3 combined gizmo, 4 and above the tools
// plugins registered ("lb_user_editor_tool_i", in registration order; keys 5 to 9). Switching
// calls the plugin tools' deactivate and activate functions; unknown numbers pick the selection.
u32 get_active_tool();
void set_active_tool(u32 tool);
u32 tool_count();
// A tool button's tooltip; plugin tools: "<tooltip> [<number>]" or "No tooltip available. [<number>]".
std::string tool_tooltip(u32 tool);
// The number keys 1 to 9 released this frame pick the tool of that number, unless the interface
// takes the keyboard (part of every editor frame).
void select_tool_by_key();
// Whether the editor drew a frame since it was last entered.
bool is_editing();
// Selects the first entity named `name`; a warning when there is none (`lumbra --select`).
bool select_entity_by_name(const char* name);
} // namespace Lumbra::Editor
