// The editor settings window: its rows, the window itself, and the active data source it sets,
// which must stay one plain folder name.
#include "editor/settings_window.h"

#include "core/settings.h"
#include "tests/core/settings_fixture.h"
#include "tests/editor/ui_frame.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
namespace SettingsWindow = Editor::SettingsWindow;

// Adds nothing of its own; every test gets its setup from DefaultSettingsTest.
class SettingsWindowTest : public DefaultSettingsTest
{
};

TEST_F(SettingsWindowTest, ShowsEveryEditorSettingWithItsLabelAndTooltip)
{
  struct Expected
  {
    const char* setting;
    const char* label;
    const char* tooltip;
  };
  // Compared index by index and byte for byte with rows(), so the order and the exact wording here
  // must follow any change to the window's rows.
  const Expected expected[] = {
      {"ed_active_data_source", "Active Data Source",
       "The currently active data source to store resources in."},
      {"ed_ui_scale", "UI Scaling Factor", "Scales the editor UI fonts by the given factor."},
      {"ed_default_shape_size", "Default Shape Size", "The default size for (voxel) shapes."},
      {"ed_camera_translation_factor", "Camera Translation Factor",
       "The factor applied to the translation of the camera."},
      {"ed_camera_orientation_factor", "Camera Orientation Factor",
       "The factor applied to the orientation of the camera."},
      {"ed_camera_zoom_factor", "Camera Zoom Factor", "The factor applied to the zoom of the camera."},
      {"ed_camera_speedup_factor", "Camera Speed Up Factor",
       "The factor applied to the translation of the camera when preessing the corresponding modifier key."},
      {"ed_camera_smoothed", "Smoothed Camera",
       "Controls whether the camera operates using smoothacceleration, or not."},
  };
  // An assertion rather than an expectation, so the loop below never indexes past the end of
  // rows().
  ASSERT_EQ(SettingsWindow::rows().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i)
  {
    const SettingsWindow::Row& row = SettingsWindow::rows()[i];
    EXPECT_STREQ(row.setting, expected[i].setting);
    EXPECT_STREQ(row.label, expected[i].label);
    EXPECT_STREQ(row.tooltip, expected[i].tooltip);
    // Every row edits a setting the engine has by default.
    EXPECT_NE(Core::get_setting(Name(row.setting)), nullptr) << row.setting;
  }

  UiFrame ui;
  // draw() before open() must show nothing: the window starts closed.
  ui.frame([] { SettingsWindow::draw(); });
  EXPECT_FALSE(UiFrame::window_shown("Editor Settings###editor_settings"));
  SettingsWindow::open();
  ui.frame([] { SettingsWindow::draw(); });
  EXPECT_TRUE(UiFrame::window_shown("Editor Settings###editor_settings"));
}

TEST_F(SettingsWindowTest, ActiveDataSourceRefusesAnythingButAFolderName)
{
  struct Case
  {
    const char* text;
    bool accepted;
  };
  // Separators of either kind, a parent reference, an absolute path and the empty text are all
  // refused; only a plain name is stored.
  const Case cases[] = {
      {"a/b", false}, {"..", false}, {"/abs", false}, {"", false}, {"a\\b", false}, {"ok_name", true},
  };
  for (const Case& c : cases)
  {
    // Each case starts again from the accepted value "kept", so a refused text can be seen to
    // leave the stored setting as it was, not just to return false.
    ASSERT_TRUE(SettingsWindow::set_active_data_source("kept"));
    // Taken after the reset above, so only a warning from this case's own call counts.
    const LogMark mark;
    EXPECT_EQ(SettingsWindow::set_active_data_source(c.text), c.accepted) << c.text;
    EXPECT_STREQ(Core::get_setting_or(Name("ed_active_data_source"), Name()).text(),
                 c.accepted ? c.text : "kept")
        << c.text;
    EXPECT_EQ(mark.warned("active data source"), !c.accepted) << c.text;
  }
}
TEST_F(SettingsWindowTest, TheDataSourceFieldKeepsTheOldValueForAPath)
{
  UiFrame ui;
  SettingsWindow::open();
  const auto draw = []
  {
    // A fixed origin lets the field's position be worked out from the style alone.
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    SettingsWindow::draw();
  };
  ui.frame(draw);
  ui.frame(draw); // a window that fits its contents shows from its second frame
  // The field is the first item below the title bar; a click right of the text puts the cursor at its end.
  const ImGuiStyle& style = ImGui::GetStyle();
  // x = 100 lies right of the shown text; y is the title bar height plus the window padding plus
  // half a frame, the middle of the first row, e.g. 19 + 8 + 9.5 = 36.5.
  const ImVec2 field(100.0f,
                     ImGui::GetFrameHeight() + style.WindowPadding.y + ImGui::GetFrameHeight() * 0.5f);
  struct Case
  {
    const char* typed; // appended to the shown value
    const char* stored;
    bool warned;
  };
  // The cases run in order: "/../up" appended to the shown "default" gives "default/../up", which
  // is refused and leaves "default", so the second case shows "default" and stores "default_two".
  const Case cases[] = {
      {"/../up", "default", true},
      {"_two", "default_two", false},
  };
  for (const Case& c : cases)
  {
    const LogMark mark;
    // Click to focus the field, type to append, Return to commit the edit.
    ui.click(field, draw);
    ui.type(c.typed, draw);
    ui.press(SDL_SCANCODE_RETURN, draw);
    EXPECT_STREQ(Core::get_setting_or(Name("ed_active_data_source"), Name()).text(), c.stored) << c.typed;
    EXPECT_EQ(mark.warned("active data source"), c.warned) << c.typed;
  }
}
} // namespace
} // namespace Lumbra::Test
