// The editor's notifications: short messages shown for a few seconds in the lower right corner of
// the view, each under an identifier (showing one again restarts it instead of adding a second).
// Main thread, inside an interface frame.
#pragma once

#include "core/types.h"

#include <string>

namespace Lumbra::Editor::Notifications
{
constexpr float shown_seconds = 4.0f;

// Shows `text` under `id` (a notification of that id already shown is replaced).
void show(const char* id, const char* text);
// Draws the notifications still shown and ages them by `dt`.
void draw(float dt);
// The text shown under `id`, empty when none is.
std::string text_of(const char* id);
void clear();
} // namespace Lumbra::Editor::Notifications
