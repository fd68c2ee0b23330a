// Process entry of the `lumbra` executable.
#include "core/application.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/platform/platform.h"
#include "core/sample_game.h"

#include <cstdio>

namespace
{
// Installed as the crash handler first thing in main, so a crash anywhere later is logged at
// ERROR, which waits until the log is written before the error handler decides whether to
// continue.
void on_crash()
{
  LB_ERROR("The application crashed due to an unknown error.");
}
} // namespace

int main(int argc, char** argv)
{
  using namespace Lumbra::Core;
  Platform::install_crash_handler(&on_crash);

  CommandLine command_line;
  std::string error;
  // Bad arguments print the error plus the usage to standard error and exit with 2, before any
  // application state is set up.
  if (!parse_command_line(argc, argv, command_line, error))
  {
    std::fprintf(stderr, "lumbra: %s\n%s", error.c_str(), command_line_usage());
    return 2;
  }
  if (command_line.help)
  {
    std::fputs(command_line_usage(), stdout);
    return 0;
  }

  RunOptions options;
  options.data_folder = command_line.data_folder.empty() ? default_data_folder() : command_line.data_folder;
  // A missing data folder also exits with 2, like bad arguments.
  if (!Platform::file_exists(options.data_folder + "/."))
  {
    std::fprintf(stderr, "lumbra: the data folder '%s' does not exist.\n", options.data_folder.c_str());
    return 2;
  }
  options.frame_limit = command_line.frames;
  options.world = command_line.world;
  options.screenshot = command_line.screenshot;
  options.save_world = command_line.save_world;
  options.editor = command_line.editor;
  options.select = command_line.select;
  options.language = command_line.language;
  options.window_screenshot = command_line.window_screenshot;
  // Hooks and the sample game are installed only after every option is filled in;
  // run_application's result becomes the process exit code.
  set_default_app_hooks();
  SampleGame::install();
  return run_application(options);
}
