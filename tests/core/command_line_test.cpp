// Command-line options of the executable.
#include "core/command_line.h"
#include "renderer/src/screenshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace Lumbra::Core
{
namespace
{
// The vector is taken by value, and a program name is inserted as argv[0], so each case lists only
// its options.
bool parse(std::vector<const char*> arguments, CommandLine& result, std::string& error)
{
  arguments.insert(arguments.begin(), "lumbra");
  return parse_command_line(static_cast<int>(arguments.size()), arguments.data(), result, error);
}

TEST(CommandLine, AcceptedForms)
{
  CommandLine result;
  std::string error;
  // Both the space-separated and the '=' forms are covered. A relative screenshot path is made
  // absolute against the current directory with forward slashes, and the extension keeps its upper
  // case.
  ASSERT_TRUE(
      parse({"--data", "/tmp/x", "--frames", "3", "--world", "sample", "--screenshot", "out/frame.PNG"},
            result, error))
      << error;
  EXPECT_EQ(result.data_folder, "/tmp/x");
  EXPECT_EQ(result.world, "sample");
  EXPECT_EQ(result.frames, 3u);
  EXPECT_EQ(result.screenshot, std::filesystem::current_path().generic_string() + "/out/frame.PNG");

  CommandLine equals;
  // 4294967295 is the largest u32 and is accepted, while 4294967296 in the rejected cases is
  // refused. --help only sets a flag and does not stop parsing.
  ASSERT_TRUE(parse({"--data=dir", "--frames=4294967295", "--help", "--screenshot=a.exr"}, equals, error))
      << error;
  EXPECT_EQ(equals.data_folder, "dir");
  EXPECT_EQ(equals.screenshot, std::filesystem::current_path().generic_string() + "/a.exr");

  CommandLine absolute;
  // An absolute screenshot path is kept as given. Without --editor, the editor flag stays false.
  ASSERT_TRUE(parse({"--screenshot", "/tmp/shot.jpg"}, absolute, error)) << error;
  EXPECT_EQ(absolute.screenshot, "/tmp/shot.jpg");
  EXPECT_FALSE(absolute.editor);

  CommandLine editor;
  // The '=' form lets --select take a value that contains a space. --window-screenshot fills its
  // own field and leaves the screenshot field empty.
  ASSERT_TRUE(parse(
      {"--editor", "--window-screenshot", "/tmp/window.png", "--select=lamp post", "--language", "german"},
      editor, error))
      << error;
  EXPECT_TRUE(editor.editor);
  EXPECT_EQ(editor.select, "lamp post");
  EXPECT_EQ(editor.language, "german");
  EXPECT_EQ(editor.window_screenshot, "/tmp/window.png");
  EXPECT_TRUE(editor.screenshot.empty());
  EXPECT_EQ(equals.frames, 4294967295u);
  EXPECT_TRUE(equals.help);
}

TEST(CommandLine, RejectedForms)
{
  // Each case must fail and leave an error message. Frames must be a whole number above zero that
  // fits in 32 bits. "--data=" gives an empty value. --select needs --editor. A screenshot needs a
  // jpg, png or exr extension on the file name itself. "--dataset" must not be read as "--data". A
  // bare word is not an option.
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},
      {"--frames"},
      {"--frames", "0"},
      {"--frames", "-1"},
      {"--frames", "3x"},
      {"--frames", "4294967296"},
      {"--data"},
      {"--data="},
      {"--world"},
      {"--select", "lamp"}, // the selection is the editor's
      {"--editor", "--select"},
      {"--language"},
      {"--screenshot"},
      {"--screenshot", "shot.bmp"},
      {"--screenshot", "shot"},
      {"--window-screenshot"},
      {"--window-screenshot", "window.bmp"},
      {"--screenshot=png"},
      {"--screenshot", "dir.png/shot"},
      {"--dataset", "x"},
      {"world"},
  };
  for (const auto& arguments : cases)
  {
    CommandLine result;
    std::string error;
    EXPECT_FALSE(parse(arguments, result, error)) << arguments[0];
    EXPECT_FALSE(error.empty()) << arguments[0];
  }
}
TEST(CommandLine, ScreenshotFormatByExtension)
{
  // The format is 0 for jpg or jpeg, 1 for png, 2 for exr and -1 otherwise, matched without regard
  // to case. Only the last extension counts, so "a.b.exr" is exr. An extension on a folder name, a
  // name that is only ".png", and a trailing dot give -1.
  const struct
  {
    const char* path;
    int format;
  } cases[] = {
      {"a.jpg", 0},  {"a.JPEG", 0}, {"dir/a.png", 1},  {"a.b.exr", 2}, {"a.EXR", 2},
      {"a.tga", -1}, {"png", -1},   {"dir.png/a", -1}, {".png", -1},   {"a.", -1},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(Renderer::Screenshot::format_from_path(entry.path), entry.format) << entry.path;
}
} // namespace
} // namespace Lumbra::Core
