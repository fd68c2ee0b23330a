// The world inspector: the entities of the open world as a tree of their nodes (or a flat list
// while a filter is typed), drag and drop to reparent, the row context menu (attach new entities,
// add and remove components, rename, remove, clone, save as prefab) and its settings popup
// ("Show Spawned Nodes"). Main thread, inside an interface frame of the editor.
#pragma once

#include "core/ref.h"

#include <vector>

namespace Lumbra::Editor::WorldInspector
{
// The window "World Inspector [%u/%u]###world_inspector"; `open` is its close box. The counters
// are the number of world roots and the number of rows the list showed in the last frame.
void draw_world_inspector(bool* open);

// The inspector's state, for the editor's menus and for tests.
void set_filter(const char* text);
const char* get_filter();
void set_show_spawned_nodes(bool show);
bool get_show_spawned_nodes();
// Every row opens (or closes) in the next frame the list is drawn, as the toolbar's buttons do.
void set_all_open(bool open);

// The nodes of the rows drawn in the last frame, top to bottom.
const std::vector<Core::Ref>& listed_nodes();
// The screen rectangle of a node's row in the last frame; all zero when the node was not listed,
// the vertical span only for a row scrolled out of view.
struct RowRect
{
  float min_x = 0.0f;
  float min_y = 0.0f;
  float max_x = 0.0f;
  float max_y = 0.0f;
};
RowRect row_rect(Core::Ref node);

// What dropping the row of `child` on the row of `parent` does: `child` becomes the last child of
// `parent` and keeps its place in the world. Refused (logged, nothing changes) for a node dropped
// on itself or on one of its descendants, and for nodes that are not live.
bool drop_node(Core::Ref child, Core::Ref parent);
} // namespace Lumbra::Editor::WorldInspector
