// The editor's user interface context (Dear ImGui): its settings file "imgui.ini" in the editor's
// user folder, the fonts (text with the icon font merged in, a fixed-width font) scaled by
// `ed_ui_scale` and uploaded as "imgui_font_atlas", the style, the icon code point table and the
// interface frame that runs every engine frame. Main thread only.
#pragma once

#include "core/types.h"

#include <string>

struct ImFont;

namespace Lumbra::Editor::EditorUi
{
// Creates the context, loads the code point table and the fonts (ImGui's default font, with a
// warning, when a font file is missing) and uploads the atlas. Needs the ImGui render pass.
void init();
void shutdown();
bool is_initialized();

// Starts the interface frame: display size from the window, the frame's delta time.
void begin_frame(float dt);
// Ends it: the draw lists the ImGui pass records this frame.
void end_frame();

// The fixed-width font (the text font while it is missing).
ImFont* fixed_font();
// The text of an icon by name from "media/fonts/fa6.codepoints.json"; "" for unknown names.
const char* icon(const char* name);
// A button label: the icon when the table knows it, else the plain word; the id keeps it unique.
std::string button_label(const char* icon_name, const char* fallback, const char* id);
// A button so labelled with `tooltip` on hover; true when pressed.
bool icon_button(const char* icon_name, const char* fallback, const char* id, const char* tooltip);
// Where the interface keeps its settings ("<editor folder>imgui.ini").
const std::string& settings_path();
} // namespace Lumbra::Editor::EditorUi
