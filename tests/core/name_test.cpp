// Hashed names: reference hashes, the interning table and constant names.
#include "core/name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace Lumbra::Core
{
namespace
{
TEST(Name, ReferenceHashes)
{
  struct Case
  {
    const char* text;
    u32 hash;
  };
  const Case cases[] = {
      {"Splash", 0xd1a2ce30u},
      {"Main", 0x7c88f34au},
      {"refresh_rate_limit", 0x91a398bdu},
      {"WorldRoot", 0x438ee1d1u},
  };
  for (const Case& c : cases)
  {
    EXPECT_EQ(hash_name(c.text), c.hash) << c.text;
    EXPECT_EQ(Name(c.text).hash, c.hash) << c.text;
    EXPECT_STREQ(Name(c.text).text(), c.text);
  }
  static_assert(hash_name("Main") == 0x7c88f34au, "the hash is usable at compile time");
}

// Null and empty text both hash to 0, and a Name holding hash 0 reports itself as not valid, while
// a default Name still prints as "".
TEST(Name, NullEmptyAndUnknown)
{
  EXPECT_EQ(Name(static_cast<const char*>(nullptr)).hash, 0u);
  EXPECT_EQ(Name("").hash, 0u);
  EXPECT_STREQ(Name().text(), "");
  EXPECT_FALSE(Name("").valid());
  // A hash nobody interned prints as empty text, never null.
  EXPECT_STREQ(Name(hash_name("never interned by anyone 7f3a")).text(), "");
}

TEST(Name, CaseSensitiveAndBytesUnsigned)
{
  // Text is hashed byte for byte with no case folding, so names differing only in case get
  // different hashes.
  EXPECT_NE(Name("Main"), Name("main"));
  // Bytes above 0x7F count as unsigned: "\xff" is 5381 * 33 + 255.
  EXPECT_EQ(hash_name("\xff"), 5381u * 33u + 255u);
}

// The count is compared against its value before the test because other tests in the same process
// also intern names into the shared table.
TEST(Name, InterningTwiceKeepsOneEntryAndFirstTextWins)
{
  const size_t before = interned_name_count();
  Name first("interned-once-name");
  Name again("interned-once-name");
  EXPECT_EQ(first, again);
  EXPECT_EQ(interned_name_count(), before + 1);

  // The second call reuses the hash with different text; the table keeps the first text, so a
  // colliding text cannot rename an existing entry.
  intern_name(hash_name("first-text-wins"), "first-text-wins");
  intern_name(hash_name("first-text-wins"), "a colliding text");
  EXPECT_STREQ(Name(hash_name("first-text-wins")).text(), "first-text-wins");
}

TEST(Name, ConstantNamesRegisterTheirText)
{
  const Name constant = LB_NAME("constant-name-registered-on-first-use");
  EXPECT_EQ(constant.hash, hash_name("constant-name-registered-on-first-use"));
  EXPECT_STREQ(constant.text(), "constant-name-registered-on-first-use");
}

// Four threads each build 500 Names over 100 distinct texts; threads with equal t % 2 share the
// same 50 texts, so one entry may be interned by two threads at once, and text() must still return
// the full text while other threads are inserting.
TEST(Name, WorkersMayInternWhileOthersRead)
{
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
  {
    threads.emplace_back(
        [t]
        {
          for (int i = 0; i < 500; ++i)
          {
            const std::string text = "worker-name-" + std::to_string(i % 50) + "-" + std::to_string(t % 2);
            const Name name(text.c_str());
            ASSERT_EQ(std::string(name.text()), text);
          }
        });
  }
  for (std::thread& thread : threads)
    thread.join();
}
} // namespace
} // namespace Lumbra::Core
