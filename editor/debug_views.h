// The debug views: the built-in views (G-buffer images drawn through the interface) followed by one
// view per "lb_user_debug_view_i" implementation, the active view's index (0: none), cycled by the
// global binding "ToggleDebugView", and the window "Debug View" the active view draws into.
// Main thread only.
#pragma once

#include "core/types.h"

#include <string>

namespace Lumbra::Editor::DebugViews
{
// Built-in views plus the user views registered now.
u32 view_count();
// The name of view `index` (1-based, as the active index counts); "" outside the list.
std::string view_name(u32 index);

// The active view, 0 for none.
u32 get_index();
// Sets the active view; an index beyond the list means none.
void set_index(u32 index);
// Advances the active view modulo (views + 1) ("ToggleDebugView").
void cycle();

// Draws the window "Debug View" ("Editing Debug View" while `editing`) with the active view while
// the index is not 0. Call once per interface frame.
void draw(bool editing);
// The entries of a "Debug Views" menu: "None" and one per view, the active one checked.
void draw_menu_entries();
} // namespace Lumbra::Editor::DebugViews
