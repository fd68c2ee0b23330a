// The property editor's widgets driven through the interface's input (clicks, drags, typed text,
// remote activation of an item by its id), and the palette editor writing a real palette's words.
#include "editor/property_editor.h"

#include "core/components/node_manager.h"
#include "core/resource_registry.h"
#include "core/voxels/palette_manager.h"
#include "tests/editor/ui_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Variant;
using Editor::PropertyMetadata::Item;
using Editor::PropertyMetadata::Metadata;
namespace ValueTypes = Core::ValueTypes;
namespace PropertyEditor = Editor::PropertyEditor;
namespace NodeManager = Core::Components::NodeManager;
using Draw = std::function<void()>;

// A window of its own at the top left without a title bar, so the first widget sits at the
// window padding.
constexpr ImGuiWindowFlags plain_window = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;

void begin_window(const char* name, ImVec2 size)
{
  // Position and size are set before every Begin, so the window sits at the origin with a known
  // size on each frame. The coordinates from first_item rely on that.
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(size);
  ImGui::Begin(name, nullptr, plain_window);
}

// A point `x` pixels into the window's first widget, halfway down.
ImVec2 first_item(float x)
{
  const ImGuiStyle& style = ImGui::GetStyle();
  // Half a frame height below the top padding is the vertical middle of a one-line widget.
  return ImVec2(style.WindowPadding.x + x, style.WindowPadding.y + ImGui::GetFrameHeight() * 0.5f);
}

// Presses an item remotely, as a keyboard's activation would.
void activate(UiFrame& ui, ImGuiID id, const Draw& draw)
{
  // Two frames follow: the first lets the item take the activation, the second lets its result
  // show, such as a toggled value or an opened popup.
  ImGui::ActivateItem(id);
  ui.frame(draw);
  ui.frame(draw);
}

// Opens an item's text input with its text selected, as a keyboard's text-input request would.
void activate_for_input(UiFrame& ui, ImGuiID id, const Draw& draw)
{
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // These internal navigation fields are written directly. PreferInput asks a widget such as a
  // drag to open its text field instead of dragging.
  g.NavNextActivateId = id;
  g.NavNextActivateFlags = ImGuiActivateFlags_PreferInput;
  ui.frame(draw);
  ui.frame(draw);
}

// The innermost open popup window (a combo's list or the flags popup).
ImGuiWindow* open_popup()
{
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // Returns null when no popup is open. Callers assert on that before looking up items in the
  // popup.
  return g.OpenPopupStack.empty() ? nullptr : g.OpenPopupStack.back().Window;
}

// Presses and releases the left button around ten equal moves, each drawn as its own frame. A dx
// of 4000 moves 400 pixels per frame.
void drag(UiFrame& ui, ImVec2 from, float dx, const Draw& draw)
{
  ImGuiIO& io = ImGui::GetIO();
  // One frame with the mouse at the start point but not pressed lets the widget become hovered
  // before the press.
  io.MousePos = from;
  ui.frame(draw);
  io.MouseDown[0] = true;
  ui.frame(draw);
  for (int i = 0; i < 10; ++i)
  {
    io.MousePos.x += dx / 10.0f;
    ui.frame(draw);
  }
  io.MouseDown[0] = false;
  ui.frame(draw);
}

void ctrl_click_and_type(UiFrame& ui, ImVec2 at, const char* text, const Draw& draw)
{
  ImGuiIO& io = ImGui::GetIO();
  // Ctrl held during the click turns a drag widget into text input. It is released before typing
  // so the typed keys are plain text, and Return commits the value.
  io.KeyCtrl = true;
  ui.click(at, draw);
  io.KeyCtrl = false;
  ui.type(text, draw);
  ui.press(SDL_SCANCODE_RETURN, draw);
}

// Both bounds become float bounds. A null editor leaves the metadata's editor name unset.
Metadata bounded(float min, float max, const char* editor = nullptr)
{
  Metadata metadata;
  metadata.min.kind = metadata.max.kind = Editor::PropertyMetadata::Bound::Kind::float_value;
  metadata.min.float_value = min;
  metadata.max.float_value = max;
  if (editor)
    metadata.editor = Name(editor);
  return metadata;
}

Metadata with_editor(const char* editor)
{
  Metadata metadata;
  metadata.editor = Name(editor);
  return metadata;
}

// has_items is set along with the list, so the item entries are used by the editor.
Metadata with_items(std::vector<Item> items, const char* editor = nullptr)
{
  Metadata metadata;
  metadata.has_items = true;
  metadata.items = std::move(items);
  if (editor)
    metadata.editor = Name(editor);
  return metadata;
}

// Holds the edited value across frames, because edit_property changes it in place.
struct Row
{
  Name owner;
  Name property;
  Variant value;
  const Metadata* metadata = nullptr;
  // ORed over every frame, so a single frame that reports a change makes the whole run count as
  // changed.
  bool changed = false;

  void draw()
  {
    begin_window("row", ImVec2(600.0f, 400.0f));
    changed |= PropertyEditor::edit_property(owner, property, value, metadata);
    ImGui::End();
  }
  // The id is taken from the "row" window's id stack. That window must already have been drawn,
  // which is why every case runs two frames before driving input.
  ImGuiID id(const char* label) const { return ImGui::FindWindowByName("row")->GetID(label); }
};

// Turns the variant's stored quaternion back into a glm quaternion for comparison.
glm::quat stored_quat(const Variant& value)
{
  return Core::from_stored(value.as<Core::StoredQuat>());
}

TEST(PropertyEditor, WidgetsEditTheirValues)
{
  // A 200-character name, for checking that a long name survives an edit in which nothing is
  // typed.
  const std::string long_name(200, 'n');
  // Pitched close to straight up and 0.01% too long: taken as it is, the pitch's arcsine would see
  // more than 1.
  const glm::quat turn = NodeManager::quat_from_euler(glm::radians(glm::vec3(10.0f, 89.5f, 20.0f)));
  const glm::quat long_quat = turn * 1.0001f;
  // Checks the precondition: 2(wy − xz) is the argument of the pitch's arcsine, and for the scaled
  // quaternion it exceeds 1.
  ASSERT_GT(2.0f * (long_quat.w * long_quat.y - long_quat.x * long_quat.z), 1.0f);
  // The Euler angles, in degrees, of the unscaled turn. The rotation case expects its y and z
  // angles to survive an edit of x alone.
  const glm::vec3 shown = glm::degrees(NodeManager::euler_from_quat(turn));
  struct Case
  {
    const char* what;
    Variant initial;
    Metadata metadata;
    // drive feeds input through the UI; check inspects the row afterwards; changed is what
    // edit_property is expected to report over all frames.
    std::function<void(UiFrame&, Row&, const Draw&)> drive;
    std::function<void(const Row&)> check;
    bool changed = true;
  };
  namespace PaletteManager = Core::Voxels::PaletteManager;
  // The palette manager is initialized only when no Palette resource operations are registered
  // yet.
  if (!Core::get_resource_operations(Name("Palette")))
    PaletteManager::init();
  // The palette must exist so its name appears in the selector's list.
  ASSERT_TRUE(PaletteManager::get_or_create(Name("property_editor_pick"), Name()).valid());
  // Builds a drive that opens the name selector's list and activates the entry with the given
  // label.
  const auto pick = [](const char* entry)
  {
    return [entry](UiFrame& ui, Row& row, const Draw& draw)
    {
      activate(ui, row.id("###name_selector"), draw);
      ImGuiWindow* list = open_popup();
      ASSERT_NE(list, nullptr);
      activate(ui, list->GetID(entry), draw);
    };
  };
  // The uint case relies on the float bound: a typed 42 is clamped to 7.5 and stored as the uint
  // 7. The unknown-editor case drags left past the minimum and ends at −1.
  const Case cases[] = {
      {"a palette picked by name", Variant::of(ValueTypes::name_type(), Name("old")),
       with_editor("palette_selector"), pick("property_editor_pick"),
       [](const Row& row) { EXPECT_STREQ(row.value.as<Name>().text(), "property_editor_pick"); }},
      {"None picks no palette", Variant::of(ValueTypes::name_type(), Name("old")),
       with_editor("palette_selector"), pick("None"),
       [](const Row& row) { EXPECT_FALSE(row.value.as<Name>().valid()); }},
      {"a float dragged far right stops at max", Variant::of(ValueTypes::float_type(), 0.5f),
       bounded(-1.0f, 2.0f),
       [](UiFrame& ui, Row&, const Draw& draw) { drag(ui, first_item(40.0f), 4000.0f, draw); },
       [](const Row& row) { EXPECT_EQ(row.value.as<float>(), 2.0f); }},
      {"an unknown editor kind is the type's widget", Variant::of(ValueTypes::float_type(), 0.5f),
       bounded(-1.0f, 2.0f, "no_such_editor"),
       [](UiFrame& ui, Row&, const Draw& draw) { drag(ui, first_item(40.0f), -4000.0f, draw); },
       [](const Row& row) { EXPECT_EQ(row.value.as<float>(), -1.0f); }},
      {"a typed int", Variant::of(ValueTypes::int_type(), i32(0)), Metadata(),
       [](UiFrame& ui, Row&, const Draw& draw) { ctrl_click_and_type(ui, first_item(20.0f), "-42", draw); },
       [](const Row& row) { EXPECT_EQ(row.value.as<i32>(), -42); }},
      {"a float bound clamps a typed uint by its value", Variant::of(ValueTypes::uint_type(), u32(1)),
       bounded(0.0f, 7.5f),
       [](UiFrame& ui, Row&, const Draw& draw) { ctrl_click_and_type(ui, first_item(20.0f), "42", draw); },
       [](const Row& row) { EXPECT_EQ(row.value.as<u32>(), 7u); }},
      {"a checkbox", Variant::of(Name("bool"), u32(0)), Metadata(),
       [](UiFrame& ui, Row& row, const Draw& draw) { activate(ui, row.id("###value"), draw); },
       [](const Row& row) { EXPECT_EQ(row.value.as<u32>(), 1u); }},
      {"an item stores its value", Variant::of(ValueTypes::uint_type(), u32(0)),
       with_items({{"a", 0}, {"b", 4}, {"c", 2}}),
       [](UiFrame& ui, Row& row, const Draw& draw)
       {
         // The combo's list is the innermost open popup. Its items are looked up by label within
         // that popup window.
         activate(ui, row.id("###enum"), draw);
         ImGuiWindow* list = open_popup();
         ASSERT_NE(list, nullptr);
         activate(ui, list->GetID("b"), draw);
       },
       [](const Row& row) { EXPECT_EQ(row.value.as<u32>(), 4u); }},
      {"a flag ticked in the popup", Variant::of(ValueTypes::uint_type(), u32(1)),
       with_items({{"x", 0}, {"y", 1}, {"z", 5}}, "flags_editor"),
       [](UiFrame& ui, Row& row, const Draw& draw)
       {
         // Item z has the value 5, so ticking it ORs bit 5, that is 32, into the existing 1.
         activate(ui, row.id("###flags"), draw);
         ImGuiWindow* popup = open_popup();
         ASSERT_NE(popup, nullptr);
         activate(ui, popup->GetID("z"), draw);
       },
       [](const Row& row) { EXPECT_EQ(row.value.as<u32>(), 1u | 32u); }},
      {"a typed name", Variant::of(ValueTypes::name_type(), Name()), Metadata(),
       [](UiFrame& ui, Row& row, const Draw& draw)
       {
         // The name field opens with its text selected, so the typed text replaces it and Return
         // commits.
         activate_for_input(ui, row.id("###name"), draw);
         ui.type("crate", draw);
         ui.press(SDL_SCANCODE_RETURN, draw);
       },
       [](const Row& row) { EXPECT_STREQ(row.value.as<Name>().text(), "crate"); }},
      {"a long name left untouched stays whole",
       Variant::of(ValueTypes::name_type(), Name(long_name.c_str())), Metadata(),
       [](UiFrame& ui, Row& row, const Draw& draw)
       {
         // Return is pressed without typing, then a click lands inside the window away from the
         // field. The check expects the full name and no change reported.
         activate_for_input(ui, row.id("###name"), draw);
         ui.press(SDL_SCANCODE_RETURN, draw);
         ui.click(ImVec2(500.0f, 300.0f), draw);
       },
       [&long_name](const Row& row) { EXPECT_EQ(std::string(row.value.as<Name>().text()), long_name); },
       false},
      {"a rotation edited by one angle", Variant::of(ValueTypes::quat(), Core::to_stored(long_quat)),
       Metadata(),
       [](UiFrame& ui, Row&, const Draw& draw) { ctrl_click_and_type(ui, first_item(10.0f), "30", draw); },
       [&shown](const Row& row)
       {
         const glm::quat q = stored_quat(row.value);
         ASSERT_TRUE(std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z));
         // The typed angle must give a finite, unit-length rotation, even though the input
         // quaternion was 0.01% too long.
         EXPECT_NEAR(glm::length(q), 1.0f, 1e-4f);
         const glm::quat expected =
             NodeManager::quat_from_euler(glm::radians(glm::vec3(30.0f, shown.y, shown.z)));
         // Comparing the absolute dot product accepts either q or −q, which describe the same
         // rotation.
         EXPECT_GT(std::abs(glm::dot(q, expected)), 0.9999f);
       }},
  };
  // Finite shown angles are a precondition for the rotation case's expected quaternion.
  ASSERT_TRUE(std::isfinite(shown.x) && std::isfinite(shown.y) && std::isfinite(shown.z));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Each case gets its own UiFrame, so no widget state carries from one case into the next.
    UiFrame ui;
    Row row{Name("Test"), Name("value"), c.initial, &c.metadata};
    const Draw draw = [&row] { row.draw(); };
    ui.frame(draw);
    ui.frame(draw);
    c.drive(ui, row, draw);
    c.check(row);
    EXPECT_EQ(row.changed, c.changed);
  }
}

// Both listed names appear when two flags are set. With three set, the first name is followed by
// "and 2 more". 0xFFFFFF00 sets only bits 8 to 31, where no item lies, so it previews as none.
TEST(PropertyEditor, FlagsPreview)
{
  // Items past bit 31 or below bit 0 are never set, whatever the value.
  const std::vector<Item> items = {
      {"Solid", 0}, {"Visible", 1}, {"Static", 4}, {"Far", 40}, {"Negative", -1}};
  struct Case
  {
    u32 value;
    const char* preview;
  };
  const Case cases[] = {
      {0u, "No Flags Selected"},   {0xFFFFFF00u, "No Flags Selected"},   {2u, "Visible"},
      {1u | 16u, "Solid, Static"}, {1u | 2u | 16u, "Solid, and 2 more"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PropertyEditor::flags_preview(c.value, items), c.preview) << c.value;
}

TEST(PropertyEditor, PaletteEntriesAreSelectedAndTheirMaterialWritten)
{
  namespace PaletteManager = Core::Voxels::PaletteManager;
  if (!Core::get_resource_operations(Name("Palette")))
    PaletteManager::init();
  // Palettes are looked up or created by name.
  const Core::Ref palette = PaletteManager::get_or_create(Name("property_editor_test"), Name());
  ASSERT_TRUE(palette.valid());
  const u32* words = PaletteManager::get_words(palette);
  ASSERT_NE(words, nullptr);

  UiFrame ui;
  // A tall display keeps the grid and both lists on screen, so their widgets are laid out and can
  // be activated.
  ImGui::GetIO().DisplaySize = ImVec2(1280.0f, 1600.0f); // the whole grid and both lists in view
  u32 selected = 0;
  bool changed = false;
  const Draw draw = [&]
  {
    begin_window("palette", ImVec2(1000.0f, 1500.0f));
    changed |= PropertyEditor::edit_palette(palette, selected);
    ImGui::End();
  };
  ui.frame(draw);
  ui.frame(draw);
  ImGuiWindow* window = ImGui::FindWindowByName("palette");
  ImGuiWindow* grid = nullptr;
  // Finds the grid as a child window of "palette" whose name contains "###palette_color". If
  // several match, the last one found is kept.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (w->ParentWindow == window && std::strstr(w->Name, "###palette_color"))
      grid = w;
  ASSERT_NE(grid, nullptr);

  // The label is spelled exactly as the grid's item label. Activating it selects voxel value 5,
  // and selecting alone is not reported as a change.
  activate(ui, grid->GetID("Pelette Index: #005"), draw);
  EXPECT_EQ(selected, 5u);
  EXPECT_FALSE(changed);

  // Voxel value 5 is entry 4: its roughness byte (the material word's lowest) takes the typed value.
  activate_for_input(ui, window->GetID("###roughness"), draw);
  ui.type("0.5", draw);
  ui.press(SDL_SCANCODE_RETURN, draw);
  EXPECT_TRUE(changed);
  // Material words begin num_entries words into the palette. Typing 0.5 sets entry 4's lowest byte
  // to 128 and keeps its other bits at the default.
  EXPECT_EQ(words[PaletteManager::num_entries + 4], (PaletteManager::default_material & ~0xFFu) | 128u);
  // The neighbouring entries 3 and 5 keep the default material, so only the selected entry is
  // written.
  EXPECT_EQ(words[PaletteManager::num_entries + 5], PaletteManager::default_material);
  EXPECT_EQ(words[PaletteManager::num_entries + 3], PaletteManager::default_material);
}
} // namespace
} // namespace Lumbra::Test
