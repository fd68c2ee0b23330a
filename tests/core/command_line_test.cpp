// Command-line options of the executable.
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace Lumbra::Core
{
namespace
{
bool parse(std::vector<const char*> arguments, CommandLine& result, std::string& error)
{
  arguments.insert(arguments.begin(), "lumbra");
  return parse_command_line(static_cast<int>(arguments.size()), arguments.data(), result, error);
}

TEST(CommandLine, AcceptedForms)
{
  CommandLine result;
  std::string error;
  ASSERT_TRUE(parse({"--data", "/tmp/x", "--frames", "3", "--world", "sample"}, result, error)) << error;
  EXPECT_EQ(result.data_folder, "/tmp/x");
  EXPECT_EQ(result.world, "sample");
  EXPECT_EQ(result.frames, 3u);

  CommandLine equals;
  ASSERT_TRUE(parse({"--data=dir", "--frames=4294967295", "--help"}, equals, error)) << error;
  EXPECT_EQ(equals.data_folder, "dir");
  EXPECT_EQ(equals.frames, 4294967295u);
  EXPECT_TRUE(equals.help);
}

TEST(CommandLine, RejectedForms)
{
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},          {"--frames"},          {"--frames", "0"},    {"--frames", "-1"},
      {"--frames", "3x"},   {"--frames", "4294967296"}, {"--data"},      {"--data="},
      {"--world"},
      {"--dataset", "x"},   {"world"},
  };
  for (const auto& arguments : cases)
  {
    CommandLine result;
    std::string error;
    EXPECT_FALSE(parse(arguments, result, error)) << arguments[0];
    EXPECT_FALSE(error.empty()) << arguments[0];
  }
}
} // namespace
} // namespace Lumbra::Core
