// Hashed names: the engine's identifier type (a 32-bit djb2 hash of a text) and the
// process-wide table that maps every hash that was ever used back to its text.
#pragma once
#include "core/types.h"

#include <functional>

namespace Lumbra::Core
{
// djb2: h = 5381, then h = h * 33 + byte for every byte, wrapping at 32 bits. A null or empty
// text is no name (0).
constexpr u32 hash_name(const char* text)
{
  if (!text || !*text)
    return 0;
  u32 hash = 5381;
  for (; *text; ++text)
    hash = hash * 33u + static_cast<u8>(*text);
  return hash;
}

struct Name
{
  u32 hash = 0; // 0: no name

  constexpr Name() = default;
  constexpr explicit Name(u32 value) : hash(value) {}
  // Hashes the text and interns it; a null or empty text (or one hashing to 0) is no name.
  explicit Name(const char* text);

  // The interned text; "" for no name or a hash whose text was never interned. Never null.
  const char* text() const;
  constexpr bool valid() const { return hash != 0; }

  constexpr bool operator==(const Name&) const = default;
  constexpr auto operator<=>(const Name&) const = default;
};

// Puts `text` in the table under `hash` unless the hash is already there (the first text wins).
void intern_name(u32 hash, const char* text);
// Number of texts in the table.
size_t interned_name_count();

namespace Detail
{
Name register_constant_name(u32 hash, const char* text);
}
} // namespace Lumbra::Core

// A name whose hash is computed at compile time; its text is registered once, the first time
// the expression runs, so it can still be printed.
#define LB_NAME(literal)                                                                                     \
  (                                                                                                          \
      []() -> ::Lumbra::Core::Name                                                                           \
      {                                                                                                      \
        static const ::Lumbra::Core::Name constant_name =                                                    \
            ::Lumbra::Core::Detail::register_constant_name(::Lumbra::Core::hash_name(literal), literal);     \
        return constant_name;                                                                                \
      }())

template <> struct std::hash<Lumbra::Core::Name>
{
  size_t operator()(const Lumbra::Core::Name& name) const noexcept { return name.hash; }
};
