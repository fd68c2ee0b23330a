// The real `lumbra` executable, started as a user would: start-up log, frame loop, exit codes.
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace Lumbra::Test
{
namespace
{
struct LumbraRun
{
  int exit_code;
  std::string output; // standard output and standard error
};

LumbraRun run_lumbra(const std::string& arguments, const TempFolder& documents)
{
  const std::string output_file = documents.file("output.txt");
  const std::string command = "XDG_DOCUMENTS_DIR='" + documents.path() + "' '" + LUMBRA_EXECUTABLE + "' " +
                              arguments + " </dev/null >'" + output_file + "' 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(output_file)};
}

TEST(Application, RunsThreeFramesAndLogsStartUp)
{
  TempFolder documents;
  const LumbraRun run =
      run_lumbra(std::string("--frames 3 --data '") + LUMBRA_SAMPLE_DATA_DIR + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const std::string log = read_file(documents.file("LUMBRA/application.log"));
  const char* expected_in_order[] = {
      "Executing compatibility checks...",
      "CPU Vendor: ",
      "CPU Brand : ",
      "Checking required CPU features...",
      "SSE2 [",
      "PRFCHW [",
      "Done!",
      "Loading settings from file 'settings.json'...",
      "Initializing version '0.1.0'...",
      "Loading data packages...",
      "Initializing managers...",
      "Initializing Entity Manager...",
      "Initializing Node Component Manager...",
      "Finished in ",
      "Load Resource Managers",
      "(Memory) Main: ",
      "Loading world from file 'worlds/sample.world.json'...",
      "Shutting down...",
  };
  size_t position = 0;
  for (const char* line : expected_in_order)
  {
    const size_t found = log.find(line, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    position = found;
  }
  // Standard output carries the same lines as the file.
  EXPECT_NE(run.output.find("Executing compatibility checks..."), std::string::npos);
  if (std::getenv("DISPLAY"))
  {
    EXPECT_EQ(log.find("Failed to create the window"), std::string::npos) << log;
  }
}

TEST(Application, WorldOptionChoosesTheWorld)
{
  TempFolder documents;
  const LumbraRun run = run_lumbra(
      std::string("--frames 1 --world no_such_world --data '") + LUMBRA_SAMPLE_DATA_DIR + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string log = read_file(documents.file("LUMBRA/application.log"));
  EXPECT_NE(log.find("Loading world from file 'worlds/no_such_world.world.json'..."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("worlds/sample.world.json"), std::string::npos) << log;
}

// An application with its own name keeps everything, the log included, in its own per-user
// folder; the lines logged before the metadata named that folder are in its log too, once.
TEST(Application, LogsIntoTheFolderOfItsOwnApplicationName)
{
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder data;
  write_file(data.file("app_metadata.json"),
             R"({"application_name": "SideQuest", "version_string": "0.2.0", "initial_world": "sample"})");
  for (const char* shared : {"base", "settings.json", "keybindings_global.json"})
    fs::create_symlink(fs::path(LUMBRA_SAMPLE_DATA_DIR) / shared, data.file(shared));

  const LumbraRun run = run_lumbra("--frames 1 --data '" + data.path() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_FALSE(fs::exists(documents.file("LUMBRA"))) << run.output;
  const std::string log = read_file(documents.file("SideQuest/application.log"));
  const char* expected_in_order[] = {
      "Executing compatibility checks...",
      "CPU Vendor: ",
      "Done!",
      "Loading settings from file 'settings.json'...",
      "Initializing version '0.2.0'...",
      "Shutting down...",
  };
  size_t position = 0;
  for (const char* line : expected_in_order)
  {
    const size_t found = log.find(line, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    position = found;
  }
  const size_t first = log.find("Executing compatibility checks...");
  EXPECT_EQ(log.find("Executing compatibility checks...", first + 1), std::string::npos) << log;
}

TEST(Application, CommandLineErrorsAndHelp)
{
  TempFolder documents;
  struct Case
  {
    std::string arguments;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {"--help", 0, "Usage: lumbra"},
      {"--frobnicate", 2, "Unknown option '--frobnicate'"},
      {"--frames zero", 2, "--frames"},
      {"--data /no/such/folder --frames 1", 2, "does not exist"},
  };
  for (const Case& c : cases)
  {
    const LumbraRun run = run_lumbra(c.arguments, documents);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
  }
}
} // namespace
} // namespace Lumbra::Test
