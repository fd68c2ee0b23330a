// The operating-system layer: memory, folders, files, libraries and the unattended question.
#include "core/platform/platform.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace Lumbra::Core::Platform
{
namespace
{
using Lumbra::Test::ScopedEnvironment;

// Checks the platform layer against the live system: how the documents folder is chosen from
// environment variables and the home folder, nested folder creation, zeroed page-backed memory,
// loading a library and looking up its symbols, a yes/no question answered by its default when no
// terminal is attached, and the processor and clock readings. Each test stands alone. Environment
// changes are held by ScopedEnvironment objects and undone when they leave scope, so the order of
// the scopes inside a test decides which variables each check sees.
TEST(Platform, DocumentsFolderPrecedence)
{
  Lumbra::Test::TempFolder home;
  ScopedEnvironment home_variable("HOME", home.path().c_str());
  {
    ScopedEnvironment xdg("XDG_DOCUMENTS_DIR", "/somewhere/docs");
    EXPECT_EQ(documents_folder(), "/somewhere/docs/");
  }
  // Passing nullptr unsets the variable for the rest of the test, so the lookup must fall back to
  // the home folder.
  ScopedEnvironment no_xdg("XDG_DOCUMENTS_DIR", nullptr);
  EXPECT_EQ(documents_folder(), home.path()); // no ~/Documents yet
  ASSERT_TRUE(create_folder(home.path() + "Documents"));
  EXPECT_EQ(documents_folder(), home.path() + "Documents/");
}

TEST(Platform, Folders)
{
  Lumbra::Test::TempFolder folder;
  const std::string nested = folder.path() + "a/b/c";
  EXPECT_TRUE(create_folder(nested));
  EXPECT_TRUE(create_folder(nested)); // existing is fine
  EXPECT_TRUE(file_exists(nested));
}

TEST(Platform, VirtualMemoryIsZeroedAndWritable)
{
  // Three whole pages, so the first and last byte checks land on different committed pages.
  const size_t bytes = page_size() * 3;
  auto* memory = static_cast<unsigned char*>(reserve_and_commit(bytes));
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory[0], 0);
  EXPECT_EQ(memory[bytes - 1], 0);
  std::memset(memory, 0xAB, bytes);
  release(memory, bytes);
}

TEST(Platform, DynamicLibraries)
{
  EXPECT_EQ(open_library("/no/such/library.so"), nullptr);
  EXPECT_FALSE(last_library_error().empty());
  LibraryHandle libc = open_library("libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(find_symbol(libc, "strlen"), nullptr);
  EXPECT_EQ(find_symbol(libc, "no_such_symbol_in_libc"), nullptr);
  close_library(libc);
}

TEST(Platform, UnattendedQuestionTakesTheDefault)
{
  // The test runner's standard input is not a terminal, so nobody is asked.
  if (stdin_is_terminal())
    GTEST_SKIP() << "standard input is a terminal";
  // Preset to true so the check below can see ask_yes_no clear it when nobody is asked.
  bool asked = true;
  EXPECT_TRUE(ask_yes_no("title", "text", true, &asked));
  EXPECT_FALSE(asked);
  EXPECT_FALSE(ask_yes_no("title", "text", false));
}

TEST(Platform, ProcessorVendorIsReadable)
{
  const CpuidRegisters leaf0 = cpuid(0);
  EXPECT_GE(leaf0.eax, 1u);
  EXPECT_GT(now_ns(), 0);
}
} // namespace
} // namespace Lumbra::Core::Platform
