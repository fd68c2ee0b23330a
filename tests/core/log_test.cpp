// The engine log as a caller sees it: the line format, the console history, the log file that
// the writer thread fills, ERROR lines, many threads at once, cut lines and timed blocks.
#include "core/log.h"

#include "core/platform/platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Lumbra::Test
{
// Declared here so the default-handler test can put the test run's own error handler back after
// clearing it.
bool handle_test_error(const char* line); // test_main.cpp
}

namespace Lumbra::Core::Log
{
namespace
{
using Lumbra::Test::read_file;
using Lumbra::Test::ScopedExpectedErrors;

// The message of `line` when the line starts with "<label> (YYYY-MM-DD HH:MM:SS): ", else "<no prefix>".
// (Checked by hand: GCC 12's std::regex warns about its own internals at -O2.)
std::string after_prefix(const std::string& line, const std::string& label)
{
  // Each '#' in the shape must be a digit and every other character must match exactly; with the
  // seven-character label "INFO   " the full prefix is 7 + 24 = 31 characters.
  const std::string shape = " (####-##-## ##:##:##): ";
  // The length check keeps the loop's indexing inside the line; a short line or a different label
  // gives "<no prefix>" instead of an exception.
  if (line.size() < label.size() + shape.size() || line.compare(0, label.size(), label) != 0)
    return "<no prefix>";
  for (size_t i = 0; i < shape.size(); ++i)
  {
    const char c = line[label.size() + i];
    // isdigit gets the character as unsigned char, since passing a negative char value to it is
    // undefined.
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
      return "<no prefix>";
  }
  // The returned message keeps its trailing line feed when the line has one, as history lines do.
  return line.substr(label.size() + shape.size());
}

// get_recent_messages fills at most history_slots entries and returns how many it wrote, so the
// vector is shrunk to that count; the entries run from oldest to newest, as the 5000-message test
// checks.
std::vector<HistoryEntry> recent()
{
  std::vector<HistoryEntry> entries(history_slots);
  entries.resize(get_recent_messages(entries.data()));
  return entries;
}

std::string last_text()
{
  const std::vector<HistoryEntry> entries = recent();
  // An empty history gives an empty string rather than reading back() of an empty vector.
  return entries.empty() ? std::string() : std::string(entries.back().text);
}

// The message part of a history line: what follows the label and the time.
std::string message_of(const std::string& line)
{
  const size_t start = line.find("): ");
  // The first "): " is the one that closes the time, because the label and time come before any
  // message text; a line without it is returned whole.
  return start == std::string::npos ? line : line.substr(start + 3);
}

std::vector<std::string> file_lines()
{
  // Lines reach the file through the writer thread, so they are flushed before reading; getline
  // drops the line feeds, which is why file comparisons leave out "\n".
  flush_log();
  std::vector<std::string> lines;
  std::istringstream contents(read_file(log_file_path()));
  for (std::string line; std::getline(contents, line);)
    lines.push_back(line);
  return lines;
}

// Two indents put two spaces before the message; the file must end with exactly the bytes the
// history holds for that line.
TEST(Log, DoneAtIndentTwoIsOneExactLineInHistoryAndFile)
{
  indent();
  indent();
  LB_INFO("Done!");
  unindent();
  unindent();

  const std::string line = last_text();
  EXPECT_EQ(after_prefix(line, "INFO   "), "  Done!\n") << line;
  flush_log();
  const std::string contents = read_file(log_file_path());
  // Guards the substr below, which would throw if the file were shorter than the line.
  ASSERT_GE(contents.size(), line.size());
  EXPECT_EQ(contents.substr(contents.size() - line.size()), line);
}

TEST(Log, EveryKindHasItsPaddedLabel)
{
  struct Case
  {
    Kind kind;
    const char* label;
  };
  // Every label is padded to seven characters, so messages start at the same column for each kind.
  const Case cases[] = {{Kind::Verbose, "VERBOSE"}, {Kind::Info, "INFO   "},  {Kind::Warning, "WARNING"},
                        {Kind::Error, "ERROR  "},   {Kind::Debug, "DEBUG  "}, {Kind::Console, "CONSOLE"}};
  // Only the Error case may reach the error handler; the count of one at the end shows that no
  // other kind counts as an error.
  ScopedExpectedErrors errors;
  for (const Case& c : cases)
  {
    print_message(c.kind, "a line of kind %d", static_cast<int>(c.kind));
    const HistoryEntry entry = recent().back();
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(after_prefix(entry.text, c.label),
              "a line of kind " + std::to_string(static_cast<int>(c.kind)) + "\n");
  }
  EXPECT_EQ(errors.count(), 1);
}

TEST(Log, LineFeedIsAddedOnlyWhenMissing)
{
  struct Case
  {
    const char* message;
    const char* logged;
  };
  // A missing line feed is added once, and messages that already end in one or two line feeds are
  // logged unchanged.
  const Case cases[] = {{"no line feed", "no line feed\n"},
                        {"one line feed\n", "one line feed\n"},
                        {"a blank line after\n\n", "a blank line after\n\n"}};
  for (const Case& c : cases)
  {
    LB_INFO("%s", c.message);
    EXPECT_EQ(message_of(last_text()), c.logged);
  }
}

// With history_slots at 4096, the oldest entry kept is message 5000 - 4096 = 904, and entry i
// holds message 904 + i.
TEST(Log, HistoryHoldsTheLast4096Of5000Messages)
{
  for (int i = 0; i < 5000; ++i)
    LB_VERBOSE("history message %d", i);

  const std::vector<HistoryEntry> entries = recent();
  ASSERT_EQ(entries.size(), history_slots);
  for (size_t i = 0; i < entries.size(); ++i)
    ASSERT_EQ(message_of(entries[i].text), "history message " + std::to_string(5000 - 4096 + i) + "\n") << i;
}

TEST(Log, HistoryKeepsLinesUpTo1023Characters)
{
  // The prefix "INFO    (YYYY-MM-DD HH:MM:SS): " is 31 characters and the line feed one more.
  struct Case
  {
    size_t message_length;
    bool kept;
  };
  // 31 + 991 + 1 = 1023 characters fits the history; at 992 the line is left out, so the last
  // entry is still the marker line.
  const Case cases[] = {{991, true}, {992, false}};
  for (const Case& c : cases)
  {
    LB_INFO("marker before a line of %zu characters", c.message_length);
    LB_INFO("%s", std::string(c.message_length, 'h').c_str());
    const std::string last = last_text();
    EXPECT_EQ(last.size() == 1023, c.kept) << last.size();
    EXPECT_EQ(last.find("marker before") == std::string::npos, c.kept);
  }
}

TEST(Log, LongLineIsCutKeepsItsLineFeedAndStaysOutOfTheHistory)
{
  LB_INFO("before the long line");
  LB_INFO("%s", std::string(10000, 'x').c_str());
  LB_INFO("after the long line");

  const std::vector<HistoryEntry> entries = recent();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(message_of(entries[entries.size() - 2].text), "before the long line\n");
  EXPECT_EQ(message_of(entries.back().text), "after the long line\n");

  const std::vector<std::string> lines = file_lines();
  // long_line starts one past the end as "not found"; the check below also needs a line after it,
  // so a missing long line fails the test.
  size_t long_line = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("xxxxxxxx") != std::string::npos)
      long_line = i;
  ASSERT_LT(long_line + 1, lines.size());
  EXPECT_EQ(lines[long_line].size(), line_capacity - 2); // the line feed and the terminator
  EXPECT_EQ(lines[long_line].back(), 'x');
  EXPECT_EQ(message_of(lines[long_line + 1]), "after the long line");
}

TEST(Log, ErrorReturnsOnlyAfterEarlierLinesAndItselfAreInTheFile)
{
  ScopedExpectedErrors errors;
  for (int i = 0; i < 100; ++i)
    LB_INFO("queued before the error %d", i);
  // LB_ERROR is expected to block until the writer thread has written the 100 queued lines and the
  // error line itself, so the file is read straight after it.
  LB_ERROR("the error after 100 queued lines");

  // No flush: the ERROR itself must have waited for the writer.
  const std::string contents = read_file(log_file_path());
  for (int i = 0; i < 100; ++i)
    EXPECT_NE(contents.find("queued before the error " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_NE(contents.find("the error after 100 queued lines\n"), std::string::npos);
  EXPECT_EQ(errors.count(), 1);
}

TEST(Log, DefaultErrorHandlerContinuesWhenNobodyCanAnswer)
{
  // Skipped only when a display and a terminal are both present, the one case where the default
  // handler could wait for an answer.
  if (Platform::has_display() && Platform::stdin_is_terminal())
    GTEST_SKIP() << "Someone could answer here; the question would block the test.";
  struct RestoreTestHandler
  {
    // The destructor puts the test handler back even when an ASSERT below leaves the test early.
    ~RestoreTestHandler() { set_error_handler(&Lumbra::Test::handle_test_error); }
  } restore;
  // A null handler selects the default one, which logs the error line followed by an Info line
  // saying it continues.
  set_error_handler(nullptr);

  LB_ERROR("an error nobody is asked about");

  const std::vector<HistoryEntry> entries = recent();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(message_of(entries[entries.size() - 2].text), "an error nobody is asked about\n");
  EXPECT_EQ(entries.back().kind, Kind::Info);
  EXPECT_EQ(message_of(entries.back().text),
            "Continuing after the error because nobody can answer the question.\n");
}

TEST(Log, ManyThreadsLoseNoLineAndInterleaveNone)
{
  constexpr int thread_count = 8;
  constexpr int lines_per_thread = 2000;
  // The file outlives a repeated run of this test; each run looks only at its own lines.
  static int run = 0;
  // The static counter gives every repeated run its own tag, so lines left in the file by an
  // earlier run are not counted again.
  const std::string tag = "of many-thread run " + std::to_string(++run);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back(
        [t, &tag]
        {
          for (int n = 0; n < lines_per_thread; ++n)
            LB_INFO("thread %d line %d %s", t, n, tag.c_str());
        });
  for (std::thread& thread : threads)
    thread.join();

  std::map<std::pair<int, int>, int> seen;
  int broken = 0;
  for (const std::string& line : file_lines())
  {
    // A line that contains the tag but does not end with it was mixed with another line or cut, so
    // it counts as broken.
    if (!line.ends_with(tag))
    {
      broken += line.find(tag) != std::string::npos ? 1 : 0;
      continue;
    }
    const std::string message = after_prefix(line, "INFO   ");
    int thread = -1;
    int number = -1;
    // sscanf reads the two numbers, and rebuilding the whole message from them rejects any extra
    // or missing text around them.
    if (std::sscanf(message.c_str(), "thread %d line %d ", &thread, &number) != 2 ||
        message != "thread " + std::to_string(thread) + " line " + std::to_string(number) + " " + tag)
    {
      ++broken;
      continue;
    }
    ++seen[{thread, number}];
  }
  EXPECT_EQ(broken, 0);
  // 8 × 2000 = 16000 distinct pairs with a count of one each means no line was lost and none was
  // written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(thread_count * lines_per_thread));
  for (const auto& [line, count] : seen)
    ASSERT_EQ(count, 1) << "thread " << line.first << " line " << line.second;
}

TEST(Log, FileStartsOverInsteadOfGrowingPast16MiB)
{
  // Enough 4000-character lines to cross the limit once, whatever earlier tests wrote.
  const std::string filler(4000, 'y');
  // Each line is longer than 4000 bytes, so max_file_bytes / 4000 + 100 lines are more than
  // max_file_bytes in total however full the file was before.
  const int line_count = static_cast<int>(max_file_bytes / filler.size()) + 100;
  for (int i = 0; i < line_count; ++i)
    LB_INFO("size line %d %s", i, filler.c_str());
  flush_log();

  const std::string contents = read_file(log_file_path());
  EXPECT_LE(contents.size(), max_file_bytes);
  EXPECT_EQ(contents.find("size line 0 "), std::string::npos);
  EXPECT_NE(contents.find("size line " + std::to_string(line_count - 1) + " "), std::string::npos);
  // The file must start with a whole line, not the tail of a cut one.
  EXPECT_TRUE(contents.starts_with("INFO    (")) << contents.substr(0, 40);
}

TEST(Log, TimedBlockLogsTitleIndentsAndWholeElapsedMilliseconds)
{
  begin_timed_block("Timed work...");
  Platform::sleep_ms(30);
  LB_INFO("inside the block");
  end_timed_block();

  const std::vector<HistoryEntry> entries = recent();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(message_of(entries[entries.size() - 3].text), "Timed work...\n");
  // Lines inside the block are indented by one space, and the title and the finished line are not.
  EXPECT_EQ(message_of(entries[entries.size() - 2].text), " inside the block\n");
  const std::string finished = message_of(entries.back().text);
  int milliseconds = -1;
  ASSERT_EQ(std::sscanf(finished.c_str(), "Finished in %d.00 ms...", &milliseconds), 1) << finished;
  // The exact comparison after sscanf checks that the milliseconds are whole, shown with ".00",
  // and that the line ends with "...\n".
  EXPECT_EQ(finished, "Finished in " + std::to_string(milliseconds) + ".00 ms...\n");
  EXPECT_GE(milliseconds, 30);
}

// Last in this file: after shutdown the process logs synchronously for good.
TEST(Log, LinesAfterShutdownReachTheFileAtOnce)
{
  LB_INFO("the last line before shutdown");
  shutdown_log();
  // shutdown_log has to leave every line logged before it in the file.
  EXPECT_NE(read_file(log_file_path()).find("the last line before shutdown\n"), std::string::npos);

  ScopedExpectedErrors errors;
  LB_INFO("a line after shutdown");
  LB_ERROR("an error after shutdown");
  const std::string contents = read_file(log_file_path());
  EXPECT_NE(contents.find("a line after shutdown\n"), std::string::npos);
  EXPECT_NE(contents.find("an error after shutdown\n"), std::string::npos);
  EXPECT_EQ(errors.count(), 1);
  // flush_log and shutdown_log are called again after shutdown, so the test also runs them in that
  // state.
  flush_log();
  shutdown_log();
}
} // namespace
} // namespace Lumbra::Core::Log
