// Key binding files (well-formed, odd and hostile), the sample's global bindings, and global
// bindings firing on real key events.
#include "core/input/key_bindings.h"
#include "core/log.h"
#include "tests/test_support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Input::InputKey;
using Core::Input::KeyBinding;
using Core::Input::KeyBindingMap;
using Core::Input::KeyState;
namespace Input = Core::Input;

using Lumbra::Test::mark_log;
using Lumbra::Test::warnings_since_log_mark;

// One binding a map must hold after a load: the name is looked up through Name, and the key,
// modifier and description must match exactly. A modifier of InputKey::Invalid means the binding
// has none.
struct Expected
{
  const char* name;
  InputKey key;
  InputKey modifier;
  const char* description;
};

// A successful load replaces the whole map. It accepts odd but valid input without any warning: an
// extra member, a modifier spelled "Invalid", an empty description and a repeated name.
TEST(KeyBindings, LoadsBindingsAndReplacesTheMap)
{
  TempFolder folder;
  const std::string path = folder.file("bindings.json");
  // "Fire" appears twice in one object, and only the later member, with key B, must survive.
  ASSERT_TRUE(write_file(path, R"({
    "Save": {"key": "S", "modifier": "Ctrl", "description": "Save the world"},
    "Jump": {"key": "Space", "description": "Jump", "extra": [1, 2, 3]},
    "Pick": {"key": "MouseLeft", "modifier": "Invalid", "description": ""},
    "Fire": {"key": "A", "description": "first"},
    "Fire": {"key": "B", "description": "second wins"}
  })"));
  KeyBindingMap map;
  // The file does not mention this binding, so if it is gone afterwards, the load cleared the map
  // instead of merging into it.
  map[Name("Old")] = KeyBinding{InputKey::Z, InputKey::Invalid, "from an earlier file"};

  mark_log();
  ASSERT_TRUE(Input::load_key_bindings(map, path.c_str()));
  EXPECT_TRUE(warnings_since_log_mark().empty());

  const Expected expected[] = {
      {"Save", InputKey::S, InputKey::Ctrl, "Save the world"},
      {"Jump", InputKey::Space, InputKey::Invalid, "Jump"},
      {"Pick", InputKey::MouseLeft, InputKey::Invalid, ""},
      {"Fire", InputKey::B, InputKey::Invalid, "second wins"},
  };
  // Four, not five: the duplicate "Fire" collapses to one entry, and "Old" is gone.
  EXPECT_EQ(map.size(), std::size(expected));
  EXPECT_EQ(Input::find_key_binding(map, Name("Old")), nullptr);
  for (const Expected& e : expected)
  {
    const KeyBinding* binding = Input::find_key_binding(map, Name(e.name));
    ASSERT_NE(binding, nullptr) << e.name;
    EXPECT_EQ(binding->key, e.key) << e.name;
    EXPECT_EQ(binding->modifier, e.modifier) << e.name;
    EXPECT_EQ(binding->description, e.description) << e.name;
  }
}

// Each file starts from a map holding one binding "Old"; `kept` lists the bindings afterwards.
TEST(KeyBindings, HostileFilesWarnAndNeverCrash)
{
  // One file and what loading it must do: the return value, the map's full contents afterwards and
  // the warnings written.
  struct Case
  {
    const char* what;
    std::optional<std::string> contents; // nullopt: no file at all
    bool loaded;
    // For every failed load this is just "old", because a load that fails leaves the map as it
    // was. A successful load drops "old".
    std::vector<Expected> kept;
    std::vector<std::string> warnings; // parts of the warnings, in order; "%s" stands for the path
  };
  const Expected old{"Old", InputKey::Z, InputKey::Invalid, "old"};
  const Expected fire{"Fire", InputKey::F, InputKey::Invalid, "fire"};
  // A valid binding placed after a broken one, so each skip case also shows that a bad member
  // drops only itself while the rest of the file still loads.
  const std::string fire_json = R"("Fire": {"key": "F", "description": "fire"})";
  // A file that fails before an object root is accepted returns false: missing, empty, malformed
  // or with an array root. Any object root returns true and drops "old". Members that are not
  // objects, or that lack string "key" and "description", are skipped, while an unknown key or
  // modifier name keeps the binding with InputKey::Invalid in that place.
  const Case cases[] = {
      {"missing file", std::nullopt, false, {old}, {"File '%s' not found."}},
      {"empty file",
       "",
       false,
       {old},
       {"Failed to parse JSON file '%s' with the following error: 'The document is empty.'"}},
      {"cut short",
       R"({"Jump": {"key": "Space",)",
       false,
       {old},
       {"Failed to parse JSON file '%s' with the following error: '"}},
      {"trailing garbage", "{} }", false, {old}, {"Failed to parse JSON file '%s'"}},
      {"root is an array",
       R"([{"key": "A", "description": "a"}])",
       false,
       {old},
       {"Key binding file '%s' does not hold an object"}},
      {"empty object", "{}", true, {}, {}},
      {"unknown key name",
       R"({"Jump": {"key": "Hyperspace", "description": "d"}})",
       true,
       {{"Jump", InputKey::Invalid, InputKey::Invalid, "d"}},
       {"names the unknown key 'Hyperspace'"}},
      {"names are case-sensitive",
       R"({"Jump": {"key": "space", "description": "d"}})",
       true,
       {{"Jump", InputKey::Invalid, InputKey::Invalid, "d"}},
       {"unknown key 'space'"}},
      {"unknown modifier",
       R"({"Jump": {"key": "Space", "modifier": "Meta", "description": "d"}})",
       true,
       {{"Jump", InputKey::Space, InputKey::Invalid, "d"}},
       {"\"modifier\" of key binding 'Jump' in '%s' names the unknown key 'Meta'"}},
      {"modifier not a string",
       R"({"Jump": {"key": "Space", "modifier": 7, "description": "d"}})",
       true,
       {{"Jump", InputKey::Space, InputKey::Invalid, "d"}},
       {"\"modifier\" of key binding 'Jump' in '%s' is not a string"}},
      {"missing key",
       R"({"Jump": {"description": "d"}, )" + fire_json + "}",
       true,
       {fire},
       {"Key binding 'Jump' in '%s' needs the strings \"key\" and \"description\" and is skipped."}},
      {"missing description", R"({"Jump": {"key": "Space"}, )" + fire_json + "}", true, {fire}, {"'Jump'"}},
      {"key not a string",
       R"({"Jump": {"key": 32, "description": "d"}, )" + fire_json + "}",
       true,
       {fire},
       {"'Jump'"}},
      {"description not a string",
       R"({"Jump": {"key": "Space", "description": null}, )" + fire_json + "}",
       true,
       {fire},
       {"'Jump'"}},
      {"member not an object",
       R"({"Jump": "Space", "List": [1], "Flag": true, )" + fire_json + "}",
       true,
       {fire},
       {"Key binding 'Jump' in '%s' is not an object and is skipped.", "'List'", "'Flag'"}},
      {"empty binding name",
       R"({"": {"key": "A", "description": "d"}, )" + fire_json + "}",
       true,
       {fire},
       {"A key binding without a name in '%s' is skipped."}},
  };

  TempFolder folder;
  int file_number = 0;
  for (const Case& c : cases)
  {
    // Numbered names give each case its own path, so the first case, "missing file", points at
    // bindings1.json, which is never written.
    const std::string path = folder.file("bindings" + std::to_string(++file_number) + ".json");
    if (c.contents)
    {
      ASSERT_TRUE(write_file(path, *c.contents));
    }
    KeyBindingMap map;
    map[Name(old.name)] = KeyBinding{old.key, old.modifier, old.description};

    mark_log();
    EXPECT_EQ(Input::load_key_bindings(map, path.c_str()), c.loaded) << c.what;

    EXPECT_EQ(map.size(), c.kept.size()) << c.what;
    for (const Expected& e : c.kept)
    {
      const KeyBinding* binding = Input::find_key_binding(map, Name(e.name));
      ASSERT_NE(binding, nullptr) << c.what << ": " << e.name;
      EXPECT_EQ(binding->key, e.key) << c.what << ": " << e.name;
      EXPECT_EQ(binding->modifier, e.modifier) << c.what << ": " << e.name;
      EXPECT_EQ(binding->description, e.description) << c.what << ": " << e.name;
    }

    const std::vector<std::string> warnings = warnings_since_log_mark();
    // Asserted, not expected, so the loop below never indexes past c.warnings; the warnings must
    // also come in the listed order.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << c.what;
    for (size_t i = 0; i < warnings.size(); ++i)
    {
      // Only the first "%s" is replaced by this case's path, and the result only has to be a
      // substring of the warning. So "'Jump'" matches the whole skip message, and "File '%s' not
      // found." becomes "File '<path>' not found.".
      std::string part = c.warnings[i];
      if (const size_t at = part.find("%s"); at != std::string::npos)
        part.replace(at, 2, path);
      EXPECT_NE(warnings[i].find(part), std::string::npos) << c.what << ": " << warnings[i];
    }
  }
}

// The shipped sample file must load without warnings and bind each of these seven names to a
// concrete key with a description. The file may hold other bindings too, since the map's size is
// not checked.
TEST(KeyBindings, SampleDataHasTheGlobalBindings)
{
  KeyBindingMap map;
  const std::string path = std::string(LUMBRA_SAMPLE_DATA_DIR) + "/keybindings_global.json";
  mark_log();
  ASSERT_TRUE(Input::load_key_bindings(map, path.c_str()));
  EXPECT_TRUE(warnings_since_log_mark().empty());
  for (const char* name :
       {"TakeScreenshot", "ActivateEditor", "ToggleConsole", "ToggleDebugView", "Quit", "Jump", "ToggleWalk"})
  {
    const KeyBinding* binding = Input::find_key_binding(map, Name(name));
    ASSERT_NE(binding, nullptr) << name;
    EXPECT_NE(binding->key, InputKey::Invalid) << name;
    EXPECT_NE(binding->key, InputKey::Any) << name;
    EXPECT_FALSE(binding->description.empty()) << name;
  }
}

// The global map loaded from the working folder, and SDL key events on the dummy video driver.
class KeyBindingsGlobalTest : public testing::Test
{
protected:
  void SetUp() override
  {
    // Set before SDL_InitSubSystem, because SDL picks its video driver when the subsystem starts.
    video_driver.emplace("SDL_VIDEODRIVER", "dummy");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    // Drops events left by earlier tests, which would otherwise reach the next pump_events and
    // could fire bindings.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }

  void TearDown() override
  {
    // Shutting input down also clears the global bindings map, as the last test checks, so each
    // test loads its own file.
    Input::shutdown_input();
    // Only what this fixture started: a renderer test earlier in the process keeps its window.
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    // Restores SDL_VIDEODRIVER only after SDL has let go of the video subsystem.
    video_driver.reset();
  }

  // Queues a key-down and then a key-up with only the scancode and keycode filled in. The same
  // pump handles both, so the key goes up within one frame.
  static void press_and_release(SDL_Scancode scancode, SDL_Keycode sym)
  {
    for (const bool down : {true, false})
    {
      SDL_Event event{};
      event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
      event.key.keysym.scancode = scancode;
      event.key.keysym.sym = sym;
      ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }
  }

  static void frame()
  {
    // The frame is begun before pumping, so the events pumped now count for this frame; each case
    // below shows that a release is reported for that one frame only.
    Input::begin_input_frame();
    Input::pump_events();
  }

  TempFolder folder;
  std::optional<Lumbra::Test::ScopedEnvironment> video_driver;
};

TEST_F(KeyBindingsGlobalTest, FireOnTheKeyAloneWhenItGoesUp)
{
  // "Broken" names no real key but still counts as a binding, and "Crouch" is bound to "Shift"
  // alone.
  ASSERT_TRUE(write_file(folder.file("keybindings_global.json"), R"({
    "TakeScreenshot": {"key": "F12", "description": "screenshot"},
    "ActivateEditor": {"key": "F1", "modifier": "Ctrl", "description": "editor"},
    "Crouch": {"key": "Shift", "description": "crouch"},
    "Broken": {"key": "NoSuchKey", "description": "never fires"}
  })"));
  {
    // The working folder changes only while init_input reads keybindings_global.json from it, and
    // leaving the block restores it.
    ScopedWorkingDirectory in(folder.path());
    Input::init_input();
  }
  EXPECT_TRUE(Input::global_key_bindings_loaded());
  // Four includes "Broken", which is kept with InputKey::Invalid as its key.
  EXPECT_EQ(Input::global_key_bindings().size(), 4u);

  struct Case
  {
    SDL_Scancode scancode;
    SDL_Keycode sym;
    std::vector<const char*> fired;
  };
  // Each key goes down and up within one frame, and fired lists the only bindings that must then
  // report a release.
  const Case cases[] = {
      {SDL_SCANCODE_F12, SDLK_F12, {"TakeScreenshot"}},
      {SDL_SCANCODE_F1, SDLK_F1, {"ActivateEditor"}}, // the modifier is not consulted
      {SDL_SCANCODE_RSHIFT, SDLK_RSHIFT, {}},         // "Shift" is the left-hand key only
      {SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, {"Crouch"}},
      {SDL_SCANCODE_F11, SDLK_F11, {}},
  };
  const char* all[] = {"TakeScreenshot", "ActivateEditor", "Crouch", "Broken", "NotBound"};
  for (const Case& c : cases)
  {
    press_and_release(c.scancode, c.sym);
    frame();
    for (const char* name : all)
    {
      // True only for names listed in fired: for F12 only "TakeScreenshot", and for F11 none.
      const bool expected =
          std::find_if(c.fired.begin(), c.fired.end(),
                       [&](const char* fired) { return std::string(fired) == name; }) != c.fired.end();
      EXPECT_EQ(Input::global_binding_just_released(Name(name)), expected)
          << SDL_GetScancodeName(c.scancode) << ": " << name;
    }
    frame(); // the next frame nothing fires
    for (const char* name : all)
      EXPECT_FALSE(Input::global_binding_just_released(Name(name))) << name;
  }

  // A held key is Pressed, not yet a trigger.
  SDL_Event down{};
  down.type = SDL_KEYDOWN;
  down.key.keysym.scancode = SDL_SCANCODE_F12;
  down.key.keysym.sym = SDLK_F12;
  // A key-down with no key-up, so F12 stays held through the frame.
  ASSERT_EQ(SDL_PushEvent(&down), 1);
  frame();
  EXPECT_EQ(Input::key_binding_state(Input::global_key_bindings(), Name("TakeScreenshot")),
            KeyState::Pressed);
  EXPECT_FALSE(Input::global_binding_just_released(Name("TakeScreenshot")));
  EXPECT_EQ(Input::key_binding_state(Input::global_key_bindings(), Name("NotBound")), KeyState::Released);
}

TEST_F(KeyBindingsGlobalTest, StartUpLoadsTheFileOnceAndShutdownForgetsIt)
{
  ASSERT_TRUE(write_file(folder.file("keybindings_global.json"),
                         R"({"TakeScreenshot": {"key": "F12", "description": "screenshot"}})"));
  // The working folder stays changed for the whole test, since both loads below read the file from
  // it.
  ScopedWorkingDirectory in(folder.path());
  // Loading before init_input sets the loaded flag, so init_input keeps this one-binding map even
  // after the file is rewritten with two.
  ASSERT_TRUE(Input::load_global_key_bindings()); // pre-initialisation
  ASSERT_TRUE(write_file(folder.file("keybindings_global.json"), R"({
    "TakeScreenshot": {"key": "F12", "description": "screenshot"},
    "ToggleConsole": {"key": "Tab", "description": "console"}
  })"));
  Input::init_input(); // does not read the file a second time
  EXPECT_EQ(Input::global_key_bindings().size(), 1u);

  // Shutdown clears both the map and the loaded flag, so the next init_input reads the rewritten
  // file and finds two bindings.
  Input::shutdown_input();
  EXPECT_FALSE(Input::global_key_bindings_loaded());
  EXPECT_TRUE(Input::global_key_bindings().empty());
  Input::init_input(); // without a start-up load, initialisation reads it
  EXPECT_TRUE(Input::global_key_bindings_loaded());
  EXPECT_EQ(Input::global_key_bindings().size(), 2u);
}
} // namespace
} // namespace Lumbra::Test
