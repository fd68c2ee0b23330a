// The console window: the log's console history above an input line that runs settings and
// console commands, with Tab completion over setting and command names. Shown and hidden by the
// global binding "ToggleConsole"; while shown it frees the mouse cursor. Main thread only.
#pragma once

#include <string>

namespace Lumbra::Editor::Console
{
// Shows the console when hidden, hides it when shown ("ToggleConsole").
void toggle();
bool is_visible();
void set_visible(bool visible);

// Draws the window "Console" ("Editing Console" while `editing`) when it is visible and requests
// the free cursor for this frame. Call once per interface frame.
void draw(bool editing);

// Runs one input line as a setting or console command; an empty line does nothing.
void submit(const char* text);
// Tab completion of `text` (the first word of the line): a single setting or command name that
// starts with it replaces it; with several, "Found multiple candidates..." and one line per name
// are logged and the text stays; with none it stays too.
std::string complete(const char* text);
} // namespace Lumbra::Editor::Console
