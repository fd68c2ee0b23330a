// The editor's world states: stored copies of the open world, numbered 1 to n, in the editor's
// user folder as "default_<n>.world_state.json" with the voxel snapshot folder
// "default_<n>.world_state.snapshots" beside it. "Game Mode" stores one before play and the editor
// restores it on return; the menu stores and restores them by hand. Main thread only.
#pragma once

#include "core/types.h"

#include <string>

namespace Lumbra::Editor::WorldStates
{
// The file of world state n.
std::string file_of(u32 n);
// How many world states are stored.
u32 count();
// Writes the open world as state n + 1; only once the file and its snapshots are written does
// the count grow (logs "World state #%u saved..."). False (the count unchanged) when it fails.
bool store();
// Replaces the open world with state n and, once that worked, removes its file and snapshots and
// lowers the count (logs "World state #%u restored..."). With no state, or a state that cannot be
// read or used, world, count and files stay as they are; false.
bool restore();
// Forgets the count (the files stay); tests and a new editor session.
void reset();
} // namespace Lumbra::Editor::WorldStates
