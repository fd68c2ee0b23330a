// Parsing of the executable's command line.
#include "core/command_line.h"

#include "core/platform/platform.h"
#include "renderer/src/screenshot.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Lumbra::Core
{
namespace
{
// Accepts "--name value" and "--name=value"; advances `index` past what it used.
bool take_value(int argc, const char* const* argv, int& index, const char* option, std::string& value,
                std::string& error)
{
  // `argument` has already matched `option`, so the character after the option is either '=' or
  // the terminating NUL.
  const char* argument = argv[index];
  const size_t length = std::strlen(option);
  if (argument[length] == '=')
  {
    value = argument + length + 1;
  }
  else if (index + 1 < argc)
  {
    // The next argument is taken even if it looks like an option: "--data --editor" makes
    // "--editor" the data folder.
    value = argv[++index];
  }
  else
  {
    error = std::string("Option '") + option + "' needs a value.";
    return false;
  }
  // Catches both "--data=" and an empty next argument.
  if (value.empty())
  {
    error = std::string("Option '") + option + "' needs a non-empty value.";
    return false;
  }
  return true;
}

bool matches(const char* argument, const char* option)
{
  // The option must be followed by the end of the argument or '=', so "--database" does not match
  // "--data" and "--screenshot" does not match "--screenshot-x".
  const size_t length = std::strlen(option);
  return std::strncmp(argument, option, length) == 0 && (argument[length] == 0 || argument[length] == '=');
}

bool parse_frame_count(const std::string& text, u32& frames, std::string& error)
{
  char* end = nullptr;
  errno = 0;
  // strtoull accepts a leading '-' and wraps the value, hence the separate sign check; take_value
  // has already refused an empty text. Examples: "12x" fails on *end, "0" on the zero check,
  // "99999999999" on the range check.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text[0] == '-' || errno != 0 || *end != 0 || value == 0 || value > 0xFFFFFFFFull)
  {
    error = "Option '--frames' needs a whole number from 1 to 4294967295, not '" + text + "'.";
    return false;
  }
  frames = static_cast<u32>(value);
  return true;
}
} // namespace

bool parse_command_line(int argc, const char* const* argv, CommandLine& result, std::string& error)
{
  // Index 0 is the program name; take_value may move `index` past a value it used.
  for (int index = 1; index < argc; ++index)
  {
    const char* argument = argv[index];
    std::string value;
    // Help does not stop parsing, so a later unknown option still fails.
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
    {
      result.help = true;
    }
    else if (matches(argument, "--data"))
    {
      if (!take_value(argc, argv, index, "--data", value, error))
        return false;
      result.data_folder = value;
    }
    else if (matches(argument, "--world"))
    {
      if (!take_value(argc, argv, index, "--world", value, error))
        return false;
      result.world = value;
    }
    else if (matches(argument, "--screenshot") || matches(argument, "--window-screenshot"))
    {
      const bool window = matches(argument, "--window-screenshot");
      const char* option = window ? "--window-screenshot" : "--screenshot";
      if (!take_value(argc, argv, index, option, value, error))
        return false;
      // A negative result means the extension is none of the supported image formats.
      if (Renderer::Screenshot::format_from_path(value) < 0)
      {
        error = std::string("Option '") + option + "' needs a file ending in .png, .jpg or .exr, not '" +
                value + "'.";
        return false;
      }
      // The engine changes into the data folder before the file is written: a relative name
      // means the folder the command was started from.
      std::error_code ignored;
      // On failure the error is ignored and the path comes back empty, so the value is kept as
      // given; otherwise it is stored with forward slashes.
      const std::filesystem::path absolute = std::filesystem::absolute(value, ignored);
      (window ? result.window_screenshot : result.screenshot) =
          absolute.empty() ? value : absolute.generic_string();
    }
    else if (matches(argument, "--save-world"))
    {
      if (!take_value(argc, argv, index, "--save-world", value, error))
        return false;
      result.save_world = value;
    }
    else if (std::strcmp(argument, "--editor") == 0)
    {
      result.editor = true;
    }
    else if (matches(argument, "--language"))
    {
      if (!take_value(argc, argv, index, "--language", value, error))
        return false;
      result.language = value;
    }
    else if (matches(argument, "--select"))
    {
      if (!take_value(argc, argv, index, "--select", value, error))
        return false;
      result.select = value;
    }
    else if (matches(argument, "--frames"))
    {
      if (!take_value(argc, argv, index, "--frames", value, error) ||
          !parse_frame_count(value, result.frames, error))
        return false;
    }
    else
    {
      // Bare arguments that are not options also end up here.
      error = std::string("Unknown option '") + argument + "'.";
      return false;
    }
  }
  // Checked after the loop, so "--select NAME" may come before or after "--editor".
  if (!result.select.empty() && !result.editor)
  {
    error = "Option '--select' works in the editor only; add '--editor'.";
    return false;
  }
  return true;
}

const char* command_line_usage()
{
  return "Usage: lumbra [options]\n"
         "  --data DIR         the folder with the application's data (app_metadata.json, settings.json, "
         "media)\n"
         "  --frames N         run N frames, then shut down normally\n"
         "  --world NAME       load worlds/NAME.world.json instead of the application's initial world\n"
         "  --screenshot FILE  write the last rendered frame (frame N with --frames N) to FILE (.png, .jpg, "
         ".exr)\n"
         "  --save-world NAME  after the last frame, save the open world as worlds/NAME.world.json in the "
         "active data source\n"
         "  --window-screenshot FILE  write the last presented frame as the window shows it (panels "
         "included) to FILE\n"
         "  --editor           start in the editor (no splash screen)\n"
         "  --select NAME      with --editor: select the first entity named NAME\n"
         "  --language NAME    show the texts of the language NAME (media/localization/) instead of english\n"
         "  --help             show this text\n";
}

// The folder of the executable is used when it holds app_metadata.json; otherwise the sample data
// folder fixed at build time.
std::string default_data_folder()
{
  const std::string beside = Platform::executable_folder();
  if (Platform::file_exists(beside + "app_metadata.json"))
    return beside;
  return LUMBRA_SAMPLE_DATA_DIR;
}
} // namespace Lumbra::Core
