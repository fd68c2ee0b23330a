// Entry of the test executable: every test process gets its own documents folder (for the log
// and user settings) and ERROR log lines fail the running test instead of asking a question.
#include "core/log.h"
#include "core/settings.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace Lumbra::Test
{
bool handle_test_error(const char* line);

namespace
{
std::string documents;
}

const std::string& test_documents_folder()
{
  return documents;
}
} // namespace Lumbra::Test

int main(int argc, char** argv)
{
  std::string pattern = (std::filesystem::temp_directory_path() / "lumbra-documents-XXXXXX").string();
  Lumbra::Test::documents = std::string(mkdtemp(pattern.data())) + "/";
  setenv("XDG_DOCUMENTS_DIR", Lumbra::Test::documents.c_str(), 1);
  Lumbra::Core::Log::set_error_handler(&Lumbra::Test::handle_test_error);
  Lumbra::Core::Log::open_log_file((Lumbra::Core::get_user_folder() + "application.log").c_str());

  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  Lumbra::Core::Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(Lumbra::Test::documents, ignored);
#if defined(__SANITIZE_ADDRESS__)
  // Leaks are looked for now, while the Vulkan driver's worker threads wait idle: at exit the
  // driver tears them down, and stopping a thread that is exiting can crash the leak checker.
  __lsan_do_leak_check();
#endif
  return result;
}
