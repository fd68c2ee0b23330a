// The language tables from real files in a data source: one table per file in listing order, the
// entry counts the log reports, keys named twice, reloads, hostile files, and the lookup of texts in
// the selected language through the engine and the plugin table.
#include "core/ui/localization.h"

#include "core/plugins/engine_apis.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
namespace Localization = Core::Localization;

// Each test runs in a fresh temporary folder that is also the working directory, with its own data
// source named "localized"; the localization state is process-wide, so TearDown shuts it down
// after every test.
class LocalizationTest : public ::testing::Test
{
protected:
  void TearDown() override { Localization::shutdown_localization(); }
  // Writes "<source>/media/localization/<file>".
  void add(const std::string& file, const std::string& text)
  {
    // The path is relative, so it resolves inside the temporary working directory the fixture set
    // up.
    const std::string target = source.name() + "/media/localization/";
    std::filesystem::create_directories(target);
    // ASSERT_TRUE inside this helper ends only the helper, not the calling test, so a failed write
    // is reported while the test goes on.
    ASSERT_TRUE(write_file(target + file, text));
  }
  static std::vector<std::string> infos(const LogMark& mark) { return mark.messages(Core::Log::Kind::Info); }
  // Matches by substring, so a line passes if any info message seen by the mark contains it.
  static bool logged(const LogMark& mark, const std::string& line)
  {
    for (const std::string& message : infos(mark))
      if (message.find(line) != std::string::npos)
        return true;
    return false;
  }

  // Declaration order matters: the folder must exist before the working directory moves into it,
  // and the data source is made after that, so its folder lands inside the temporary one.
  TempFolder folder;
  ScopedWorkingDirectory working{folder.path()};
  ScopedDataSource source{"localized"};
};

TEST_F(LocalizationTest, AnEmptyFolderStillSelectsEnglish)
{
  const LogMark mark;
  Localization::init_localization();
  EXPECT_EQ(Localization::get_language_count(), 0u);
  EXPECT_TRUE(logged(mark, "Initializing String Localization System..."));
  EXPECT_TRUE(logged(mark, "Selected language 'english'..."));
  EXPECT_EQ(Localization::get_selected_language(), Name("english"));
  EXPECT_STREQ(Localization::get_text(Name("greeting")), "greeting") << "a missing key is its own text";
}

TEST_F(LocalizationTest, EveryFileIsATableAndTheLastOneHoldingAKeyAnswers)
{
  // Files are read in listing order, so these four give tables 0 to 3; the file without an
  // "identifier" still makes a table, whose language is invalid and logs as ''.
  add("a_english.json", R"({"identifier": "english", "loca_table": {"greeting": "Hello", "bye": "Bye"}})");
  // The JSON names "greeting" twice; one entry survives, holding the later text "Hey", as the
  // lookup below shows.
  add("b_english.json", R"({"identifier": "english", "loca_table": {"greeting": "Hi", "greeting": "Hey"}})");
  add("c_german.json", R"({"identifier": "german", "loca_table": {"greeting": "Grüße"}})");
  add("d_nameless.json", R"({"loca_table": {"x": "y"}})");
  const LogMark mark;
  Localization::init_localization();
  ASSERT_EQ(Localization::get_language_count(), 4u);
  EXPECT_EQ(Localization::get_table_language(0), Name("english"));
  EXPECT_EQ(Localization::get_table_language(1), Name("english")) << "two tables of one language stay two";
  EXPECT_EQ(Localization::get_table_entry_count(0), 2u);
  EXPECT_EQ(Localization::get_table_entry_count(1), 1u) << "a key named twice is one entry";
  EXPECT_FALSE(Localization::get_table_language(3).valid());
  for (const char* line :
       {"Loaded language 'english' with 2 localization table entries...",
        "Loaded language 'english' with 1 localization table entries...",
        "Loaded language 'german' with 1 localization table entries...",
        "Loaded language '' with 1 localization table entries...", "Selected language 'english'..."})
    EXPECT_TRUE(logged(mark, line)) << line;

  EXPECT_STREQ(Localization::get_text(Name("greeting")), "Hey") << "the later text, the later table";
  EXPECT_STREQ(Localization::get_text(Name("bye")), "Bye") << "an earlier table still answers its keys";
  Localization::select_language(Name("german"));
  EXPECT_TRUE(logged(mark, "Selected language 'german'..."));
  EXPECT_STREQ(Localization::get_text(Name("greeting")), "Grüße");
  // The german table has no "bye", and the lookup does not fall back to the english tables: the
  // key itself comes back.
  EXPECT_STREQ(Localization::get_text(Name("bye")), "bye");
  // The plugin table answers the same.
  lb_localization_i* table = Core::ApiRegistry::localization_api();
  EXPECT_STREQ(table->get_text("greeting"), "Grüße");
  // A language with no table is still selected, and get_language reports the hash of its name.
  table->select_language("klingon");
  EXPECT_EQ(table->get_language(), Name("klingon").hash);
  EXPECT_STREQ(table->get_text("greeting"), "greeting") << "a language without a table";

  // A reload keeps only what the files hold now, and selects english again.
  std::filesystem::remove(source.name() + "/media/localization/a_english.json");
  // Removing a_english.json and initializing again drops its table, leaving three, and "bye",
  // which only that file held, now answers with its key.
  Localization::init_localization();
  EXPECT_EQ(Localization::get_language_count(), 3u);
  EXPECT_EQ(Localization::get_selected_language(), Name("english"));
  EXPECT_STREQ(Localization::get_text(Name("bye")), "bye");
}

TEST_F(LocalizationTest, HostileFilesAreSkippedWithAWarning)
{
  // Wrongly typed texts are skipped one by one with a warning, leaving this file a table with the
  // single entry "ok".
  add("a.json", R"({"identifier": "english", "loca_table": {"ok": "fine", "number": 5, "list": ["x"]}})");
  add("b.json", R"({"identifier": "english", "loca_table": )");
  add("c.json", R"(["identifier", "english"])");
  // This file still parses as an object, so it makes a table, with no usable identifier and no
  // entries.
  add("d.json", R"({"identifier": 7, "loca_table": "not a table"})");
  const LogMark mark;
  Localization::init_localization();
  EXPECT_TRUE(mark.warned("Failed to parse JSON file with the following error: '")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("is not a JSON object; it is skipped.")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("The text of 'number' in the language file")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("The text of 'list' in the language file")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("\"identifier\" of the language file")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("\"loca_table\" of the language file")) << mark.joined_warnings();
  ASSERT_EQ(Localization::get_language_count(), 2u) << "the two files that parse as objects";
  EXPECT_EQ(Localization::get_table_entry_count(0), 1u);
  EXPECT_STREQ(Localization::get_text(Name("ok")), "fine");
  EXPECT_EQ(Localization::get_table_entry_count(1), 0u);
}
} // namespace
} // namespace Lumbra::Test
