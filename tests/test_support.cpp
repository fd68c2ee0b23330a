// Shared test helpers: temporary folders, data sources, files, and the ERROR policy of the test
// process.
#include "tests/test_support.h"

#include "core/file_system.h"
#include "core/log.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace Lumbra::Test
{
namespace
{
std::atomic<int> expected_error_scopes{0};
std::atomic<int> expected_error_count{0};
} // namespace

// mkdtemp replaces the XXXXXX in place and returns null on failure; the folder then falls back to
// the pattern text, so path() is never empty and always ends in '/'.
TempFolder::TempFolder()
{
  std::string pattern = (std::filesystem::temp_directory_path() / "lumbra-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  folder = std::string(made ? made : pattern.c_str()) + "/";
}

// The error_code overload of remove_all keeps the destructor from throwing when the folder is
// already gone or cannot be removed.
TempFolder::~TempFolder()
{
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The previous directory is captured in the initialiser list, before the body changes it.
ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path)
    : previous(std::filesystem::current_path().string())
{
  std::filesystem::current_path(path);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory()
{
  std::filesystem::current_path(previous);
}

ScopedDataSource::ScopedDataSource(const std::string& prefix, bool active)
{
  // A process-wide atomic counter gives every source a distinct suffix, even across threads: the
  // first "x" source is "x_1" and the next is "x_2".
  static std::atomic<int> sources{0};
  source = prefix + "_" + std::to_string(++sources);
  Core::load_data_package(source.c_str());
  if (active)
    make_active();
}

ScopedDataSource::~ScopedDataSource()
{
  // Only a source that this object made active is reset, so a source that was only registered
  // leaves another scope's choice alone.
  if (made_active)
    Core::set_setting_text("ed_active_data_source", "default");
}

void ScopedDataSource::make_active()
{
  Core::set_setting_text("ed_active_data_source", source.c_str());
  made_active = true;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : variable(name)
{
  // The old value is copied into a std::string because setenv may invalidate the pointer that
  // getenv returned.
  if (const char* old = std::getenv(name))
  {
    previous = old;
    had_value = true;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment()
{
  if (had_value)
    setenv(variable, previous.c_str(), 1);
  else
    unsetenv(variable);
}

// Each new scope resets the shared count, so count() reports the errors since the innermost scope
// opened, and a nested scope also clears the outer one's tally.
ScopedExpectedErrors::ScopedExpectedErrors()
{
  expected_error_count = 0;
  ++expected_error_scopes;
}

ScopedExpectedErrors::~ScopedExpectedErrors()
{
  --expected_error_scopes;
}

int ScopedExpectedErrors::count() const
{
  return expected_error_count;
}

LogMark::LogMark()
{
  // A static counter makes every marker text distinct, so lines() stops at this mark and not at an
  // older one.
  static std::atomic<int> count{0};
  marker = "test log marker " + std::to_string(++count) + "\n";
  LB_VERBOSE("%s", marker.c_str());
}

std::vector<LoggedLine> LogMark::lines() const
{
  // Fills a buffer of history_slots entries and shrinks it to the number actually returned. The
  // loop then walks from newest to oldest until it reaches the marker. If the marker has left the
  // history, every remaining entry is returned.
  std::vector<Core::Log::HistoryEntry> entries(Core::Log::history_slots);
  entries.resize(Core::Log::get_recent_messages(entries.data()));
  std::vector<LoggedLine> found;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
  {
    const std::string text = entry->text;
    if (text.ends_with(marker))
      break;
    // The message is the part after the first "): ", which ends the formatted label-and-time
    // prefix.
    std::string message = text.substr(text.find("): ") + 3);
    if (!message.empty() && message.back() == '\n')
      message.pop_back();
    // Inserting at the front restores oldest-first order, because the walk runs backwards.
    found.insert(found.begin(), LoggedLine{entry->kind, text, message});
  }
  return found;
}

std::vector<std::string> LogMark::messages(Core::Log::Kind kind) const
{
  std::vector<std::string> found;
  for (const LoggedLine& line : lines())
  {
    if (line.kind == kind)
      found.push_back(line.message);
  }
  return found;
}

// Unlike messages(Warning), this keeps the fully formatted text.
std::vector<std::string> LogMark::warnings() const
{
  std::vector<std::string> found;
  for (const LoggedLine& line : lines())
  {
    if (line.kind == Core::Log::Kind::Warning)
      found.push_back(line.text);
  }
  return found;
}

bool LogMark::warned(const std::string& part) const
{
  const std::vector<std::string> found = warnings();
  return std::any_of(found.begin(), found.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

std::string LogMark::joined_warnings() const
{
  std::string text;
  for (const std::string& line : warnings())
    text += line;
  return text;
}

namespace
{
std::optional<LogMark> process_mark;
}

void mark_log()
{
  // emplace replaces any earlier mark, so later queries start from this newest marker.
  process_mark.emplace();
}

std::vector<std::string> warnings_since_log_mark()
{
  // Before the first mark_log() there is no mark, and the result is empty.
  return process_mark ? process_mark->warnings() : std::vector<std::string>{};
}

std::string read_file(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

bool write_file(const std::string& path, const std::string& contents)
{
  // Missing parent folders are created, so nested paths such as "a/b.txt" can be written directly.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

bool file_exists(const std::string& path)
{
  return std::filesystem::exists(path);
}

bool gpu_required()
{
  // CI counts only when set and non-empty; LUMBRA_REQUIRE_GPU must be exactly "1".
  const char* ci = std::getenv("CI");
  const char* required = std::getenv("LUMBRA_REQUIRE_GPU");
  return (ci && *ci) || (required && std::string(required) == "1");
}

// Installed by main as the log's error handler. It returns true in both branches, so the logging
// code carries on. Outside any expected-error scope, the line becomes a non-fatal gtest failure of
// the running test.
bool handle_test_error(const char* line)
{
  if (expected_error_scopes > 0)
  {
    ++expected_error_count;
    return true;
  }
  ADD_FAILURE() << "ERROR logged: " << line;
  return true;
}
} // namespace Lumbra::Test
