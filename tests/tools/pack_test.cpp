// The `lumbra-pack` tool as a user runs it: pack a folder, list and check the package, and have
// the engine read it back.
#include "core/file_system.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace Lumbra::Test
{
namespace
{
// Runs the tool through the shell with single-quoted paths, stdin from /dev/null, and stdout and
// stderr captured in a file in the temp folder. Returns the exit status, or -1 when the process
// did not exit normally, for example when killed by a signal.
int run_pack(const std::string& arguments, const TempFolder& folder, std::string& output)
{
  const std::string output_file = folder.file("pack-output.txt");
  const std::string command = std::string("'") + LUMBRA_PACK_EXECUTABLE + "' " + arguments +
                              " </dev/null >'" + output_file + "' 2>&1";
  const int status = std::system(command.c_str());
  output = read_file(output_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PackTool, PacksListsChecksAndTheEngineReadsThePackage)
{
  TempFolder folder;
  write_file(folder.file("source/worlds/a.world.json"), "[]");
  // A 5000-byte file, read back later through the engine and compared byte for byte.
  write_file(folder.file("source/media/readme.txt"), std::string(5000, 'x'));

  std::string output;
  ASSERT_EQ(run_pack("pack '" + folder.file("source") + "' '" + folder.file("packtool.lbpkg") + "'", folder,
                     output),
            0)
      << output;
  ASSERT_EQ(run_pack("list '" + folder.file("packtool.lbpkg") + "'", folder, output), 0) << output;
  EXPECT_NE(output.find("worlds/a.world.json"), std::string::npos) << output;
  EXPECT_NE(output.find("media/readme.txt"), std::string::npos) << output;
  ASSERT_EQ(run_pack("check '" + folder.file("packtool.lbpkg") + "'", folder, output), 0) << output;

  // The package is then loaded by its bare name "packtool", with the working directory set to the
  // temp folder that holds packtool.lbpkg.
  ScopedWorkingDirectory inside(folder.path());
  Core::load_data_package("packtool");
  Core::Array<u8> bytes;
  // The flag restricts the read to packages, and the loose source file lies under source/, so
  // these bytes must come from the package.
  ASSERT_TRUE(Core::read_file("media/readme.txt", bytes, Core::SourceFlags::packages));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(5000, 'x'));
}

TEST(PackTool, BadInputFailsWithAMessage)
{
  TempFolder folder;
  // The length 13 is passed explicitly because the literal contains NUL bytes, which would
  // otherwise end the string after its first byte.
  write_file(folder.file("broken.lbpkg"), std::string("\x10\x00\x00\x00{not json", 13));
  const struct
  {
    std::string arguments;
    int exit_code;
  } cases[] = {
      {"", 2},
      {"frobnicate", 2},
      {"pack '" + folder.file("missing") + "' '" + folder.file("out.lbpkg") + "'", 1},
      {"check '" + folder.file("broken.lbpkg") + "'", 1},
      {"list '" + folder.file("missing.lbpkg") + "'", 1},
  };
  // By the table, bad command lines exit with 2 and unusable input with 1; for output, only that
  // some message was printed is checked.
  for (const auto& c : cases)
  {
    std::string output;
    EXPECT_EQ(run_pack(c.arguments, folder, output), c.exit_code) << c.arguments << "\n" << output;
    EXPECT_FALSE(output.empty()) << c.arguments;
  }
}
} // namespace
} // namespace Lumbra::Test
