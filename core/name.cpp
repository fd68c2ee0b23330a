// The process-wide name table: hash -> interned text, texts packed into the names heap.
#include "core/name.h"

#include "core/memory.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace Lumbra::Core
{
namespace
{
struct IdentityHash
{
  size_t operator()(u32 hash) const noexcept { return hash; }
};

struct NameTable
{
  // Worker threads may intern too (a constant name first used inside a job), so the map is
  // guarded; lookups share the lock.
  std::shared_mutex lock;
  std::unordered_map<u32, const char*, IdentityHash, std::equal_to<u32>,
                     Memory::EASTLAllocator<std::pair<const u32, const char*>>>
      texts{1};
};

NameTable& table()
{
  // Created once, thread-safely, and never destroyed: names stay printable during shutdown.
  static NameTable* const instance = []
  {
    auto* created = new NameTable;
    created->texts.max_load_factor(1.0f);
    return created;
  }();
  return *instance;
}
} // namespace

void intern_name(u32 hash, const char* text)
{
  if (hash == 0 || !text)
    return;
  NameTable& names = table();
  {
    std::shared_lock read(names.lock);
    if (names.texts.contains(hash))
      return;
  }
  std::unique_lock write(names.lock);
  if (names.texts.contains(hash))
    return;
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(Memory::allocate(Memory::names_heap(), length + 1));
  std::memcpy(copy, text, length + 1);
  names.texts.emplace(hash, copy);
}

size_t interned_name_count()
{
  NameTable& names = table();
  std::shared_lock read(names.lock);
  return names.texts.size();
}

Name::Name(const char* text) : hash(hash_name(text))
{
  if (hash != 0)
    intern_name(hash, text);
}

const char* Name::text() const
{
  if (hash == 0)
    return "";
  NameTable& names = table();
  std::shared_lock read(names.lock);
  const auto found = names.texts.find(hash);
  return found == names.texts.end() ? "" : found->second;
}

namespace Detail
{
Name register_constant_name(u32 hash, const char* text)
{
  intern_name(hash, text);
  return Name(hash);
}
} // namespace Detail
} // namespace Lumbra::Core
