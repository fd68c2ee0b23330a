// The key bindings window: the key text of a binding, the rows a bindings file gives, and the
// window with both sections.
#include "editor/key_bindings_window.h"

#include "tests/editor/ui_frame.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Input::InputKey;
using Core::Input::KeyBinding;
namespace KeyBindingsWindow = Editor::KeyBindingsWindow;

// InputKey::Invalid as the modifier yields the bare key name. Any other modifier is written first,
// joined to the key by " + ".
TEST(KeyBindingsWindowTest, KeyTextNamesTheModifierFirst)
{
  struct Case
  {
    InputKey key;
    InputKey modifier;
    const char* text;
  };
  const Case cases[] = {
      {InputKey::Key1, InputKey::Invalid, "1"},
      {InputKey::Del, InputKey::Invalid, "Del"},
      {InputKey::D, InputKey::Ctrl, "Ctrl + D"},
      {InputKey::S, InputKey::Shift, "Shift + S"},
  };
  for (const Case& c : cases)
  {
    // A fresh binding for each case, with only key and modifier set, so nothing carries over
    // between cases.
    KeyBinding binding;
    binding.key = c.key;
    binding.modifier = c.modifier;
    EXPECT_EQ(KeyBindingsWindow::key_text(binding), c.text);
  }
}

TEST(KeyBindingsWindowTest, ListsTheBindingsOfAFileSortedByDescription)
{
  TempFolder folder;
  const std::string path = folder.file("keybindings_editor.json");
  ASSERT_TRUE(write_file(path, R"({
    "SaveWorld": {"key": "S", "modifier": "Ctrl", "description": "Save the world"},
    "DeleteSelectedEntity": {"key": "Del", "description": "Delete the selected entity"},
    "ToggleGrid": {"key": "G", "description": ""}
  })"));
  Core::Input::KeyBindingMap map;
  // The map is filled from the temporary file, so the rows below come from parsing real JSON.
  ASSERT_TRUE(Core::Input::load_key_bindings(map, path.c_str()));
  // Each row is a pair of description and key text, ordered by the first member: "Delete…" sorts
  // before "Save…", which sorts before "ToggleGrid".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Delete the selected entity", "Del"},
      {"Save the world", "Ctrl + S"},
      {"ToggleGrid", "G"}, // no description: the binding's name
  };
  EXPECT_EQ(KeyBindingsWindow::rows(map), expected);

  UiFrame ui;
  const auto draw = [&] { KeyBindingsWindow::draw(map); };
  // Drawing before open() shows no window, so a closed window is the starting state.
  ui.frame(draw);
  // The title before "###" is what is shown. The part after it is the window's stable id.
  EXPECT_FALSE(UiFrame::window_shown("Key Bindings###key_bindings"));
  KeyBindingsWindow::open();
  ui.frame(draw);
  EXPECT_TRUE(UiFrame::window_shown("Key Bindings###key_bindings"));
}
} // namespace
} // namespace Lumbra::Test
