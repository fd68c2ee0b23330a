// Helpers shared by the engine's tests: temporary folders, data sources of a test's own, small
// file helpers, control over what an ERROR log line does inside a test, and the guard of tests that
// need a display or a Vulkan device.
#pragma once
#include "core/jobs.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Lumbra::Test
{
// A fresh folder below the system's temporary folder, removed with everything in it.
// The "Main" pool for the scope, created only when nobody else runs it (and then stopped again).
class ScopedMainPool
{
public:
  ScopedMainPool()
  {
    if (!Core::Jobs::main_pool().running.load())
    {
      Core::Jobs::create(Core::Jobs::main_pool(), "Main", Core::Jobs::ThreadPriority::Normal, 2);
      created = true;
    }
  }
  ~ScopedMainPool()
  {
    if (created)
      Core::Jobs::destroy(Core::Jobs::main_pool());
  }

private:
  bool created = false;
};

class TempFolder
{
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return folder; } // ends in '/'
  std::string file(const std::string& name) const { return folder + name; }

private:
  std::string folder;
};

// Runs the scope with the working directory changed, restoring it at the end.
class ScopedWorkingDirectory
{
public:
  explicit ScopedWorkingDirectory(const std::string& path);
  ~ScopedWorkingDirectory();

private:
  std::string previous;
};

// A data source of the test's own: "<prefix>_<n>" below the working directory, with n counting
// every source made this way in the process so each name is new. The constructor registers it
// with load_data_package() and, when `active`, makes it the active data source (the folder the
// editor saves into). When the source was made active, the destructor sets the active source
// back to "default".
class ScopedDataSource
{
public:
  explicit ScopedDataSource(const std::string& prefix, bool active = false);
  ~ScopedDataSource();
  ScopedDataSource(const ScopedDataSource&) = delete;
  ScopedDataSource& operator=(const ScopedDataSource&) = delete;
  const std::string& name() const { return source; }
  // Makes the source the active one from here on (for fixtures that register it earlier).
  void make_active();

private:
  std::string source;
  bool made_active = false;
};

// Sets (or, with nullptr, removes) an environment variable for the lifetime of the scope.
class ScopedEnvironment
{
public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
  const char* variable;
  std::string previous;
  bool had_value = false;
};

// By default an ERROR line fails the running test. Inside this scope ERROR lines are counted
// and the code goes on as if the user had chosen to continue.
class ScopedExpectedErrors
{
public:
  ScopedExpectedErrors();
  ~ScopedExpectedErrors();
  int count() const;
};

// A line of the log's console history.
struct LoggedLine
{
  Core::Log::Kind kind;
  std::string text;    // as formatted: label, time, indentation, message and line feed
  std::string message; // the text without label, time and line feed (indentation kept)
};

// Leaves a unique marker line in the log; lines() returns what was logged after it.
class LogMark
{
public:
  LogMark();
  std::vector<LoggedLine> lines() const;
  std::vector<std::string> messages(Core::Log::Kind kind) const;
  std::vector<std::string> warnings() const;  // WARNING lines as formatted
  bool warned(const std::string& part) const; // a WARNING line contains `part`
  std::string joined_warnings() const;        // every WARNING line, for failure messages

private:
  std::string marker;
};

// One process-wide mark for tests that mark in one place and look in another.
void mark_log();
// The WARNING lines (as formatted) logged since the last mark_log().
std::vector<std::string> warnings_since_log_mark();

std::string read_file(const std::string& path); // "" when missing
bool write_file(const std::string& path, const std::string& contents);
bool file_exists(const std::string& path);
// The per-user documents folder every test process uses (set up in test_main.cpp).
const std::string& test_documents_folder();

// True when a missing display or Vulkan device must fail the tests that need one instead of
// skipping them: on CI (the variable CI set to anything) or with LUMBRA_REQUIRE_GPU=1. Otherwise a
// broken driver would leave CI green with every GPU test skipped.
bool gpu_required();
} // namespace Lumbra::Test

// The one guard of every test that needs a display or a Vulkan device: when `available` is false
// the test fails where gpu_required() holds and is skipped elsewhere, each with `missing` as the
// reason. Use it in SetUp or at the top of a test body.
#define LB_REQUIRE_GPU_ENVIRONMENT(available, missing)                                                       \
  do                                                                                                         \
  {                                                                                                          \
    if (!(available))                                                                                        \
    {                                                                                                        \
      if (::Lumbra::Test::gpu_required())                                                                    \
        FAIL() << (missing) << ", but CI or LUMBRA_REQUIRE_GPU=1 requires one";                              \
      else                                                                                                   \
        GTEST_SKIP() << (missing) << " (set LUMBRA_REQUIRE_GPU=1 to fail instead)";                          \
    }                                                                                                        \
  } while (false)
