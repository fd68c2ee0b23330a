// Voxel grid layout, the local frame, the content hash and the compressed blob, including blobs
// whose header lies about their size.
#include "core/voxels/voxel_grid.h"

#include "core/name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Voxels;

// A plain byte-by-byte djb2: start at 5381 and multiply by 33 before adding each byte. It returns
// 0 for no bytes, to match voxel_hash.
u32 reference_djb2(const std::vector<u8>& bytes)
{
  if (bytes.empty())
    return 0;
  u32 hash = 5381;
  for (u8 b : bytes)
    hash = hash * 33u + b;
  return hash;
}

// Deterministic test bytes from a 32-bit xorshift with shifts 13, 17 and 5, keeping the low byte
// of each state.
std::vector<u8> noise(size_t size, u32 seed)
{
  std::vector<u8> bytes(size);
  // Setting the low bit keeps the state nonzero; an xorshift state of zero would stay zero and
  // give all-zero bytes.
  u32 x = seed | 1u;
  for (u8& b : bytes)
  {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<u8>(x);
  }
  return bytes;
}

TEST(VoxelGrid, LayoutIsXFastestAndCountsDoNotOverflow)
{
  const glm::u16vec3 dimensions(5, 3, 4);
  // The index is x + y * 5 + z * 15. For example, (4, 2, 3) gives 4 + 10 + 45 = 59, which is count
  // 60 minus 1.
  EXPECT_EQ(voxel_index(dimensions, 0, 0, 0), 0u);
  EXPECT_EQ(voxel_index(dimensions, 1, 0, 0), 1u);
  EXPECT_EQ(voxel_index(dimensions, 0, 1, 0), 5u);
  EXPECT_EQ(voxel_index(dimensions, 0, 0, 1), 15u);
  EXPECT_EQ(voxel_index(dimensions, 4, 2, 3), voxel_count(dimensions) - 1);
  // 65535^3 is about 2.8e14, so the count needs 64 bits and must not wrap at 32.
  EXPECT_EQ(voxel_count(glm::u16vec3(65535)), 65535ull * 65535ull * 65535ull);
  EXPECT_TRUE(has_voxels(dimensions));
  // A grid with any zero dimension has no voxels.
  EXPECT_FALSE(has_voxels(glm::u16vec3(5, 0, 4)));
  EXPECT_TRUE(voxel_in_grid(dimensions, {4, 2, 3}));
  EXPECT_FALSE(voxel_in_grid(dimensions, {5, 0, 0}));
  // A negative coordinate is outside the grid, not wrapped around.
  EXPECT_FALSE(voxel_in_grid(dimensions, {0, -1, 0}));
}

TEST(VoxelGrid, CellsAreUnitCubesCentredOnTheirCoordinates)
{
  // Bounds run from -0.5 to each dimension minus 0.5, because each cell is centred on its integer
  // coordinate.
  const LocalBounds bounds = local_bounds({4, 2, 1});
  EXPECT_EQ(bounds.min, glm::vec3(-0.5f));
  EXPECT_EQ(bounds.max, glm::vec3(3.5f, 1.5f, 0.5f));
  // With a zero x dimension, max.x equals min.x at -0.5, giving an empty extent.
  EXPECT_EQ(local_bounds({0, 2, 1}).max.x, -0.5f);

  for (const glm::ivec3 voxel : {glm::ivec3(0), glm::ivec3(3, 1, 0), glm::ivec3(-2, 7, 5)})
  {
    EXPECT_EQ(voxel_cell_center(voxel), glm::vec3(voxel));
    EXPECT_EQ(voxel_cell_max(voxel) - voxel_cell_min(voxel), glm::vec3(1.0f));
    EXPECT_EQ(voxel_at(voxel_cell_center(voxel)), voxel);
    EXPECT_EQ(voxel_at(voxel_cell_min(voxel)), voxel); // a shared face belongs to the higher cell
    EXPECT_EQ(voxel_at(voxel_cell_max(voxel) - 1e-3f), voxel);
    // A cell's max face already belongs to the next cell up.
    EXPECT_EQ(voxel_at(voxel_cell_max(voxel)), voxel + 1);
  }
  // The grid's box is exactly the union of its cells.
  EXPECT_EQ(voxel_cell_min(glm::ivec3(0)), bounds.min);
  EXPECT_EQ(voxel_cell_max(glm::ivec3(3, 1, 0)), bounds.max);
}

TEST(VoxelGrid, HashIsDjb2AndNoBytesHashToZero)
{
  EXPECT_EQ(voxel_hash(nullptr, 0), 0u);
  // djb2 over the same bytes must match hash_name.
  EXPECT_EQ(voxel_hash(reinterpret_cast<const u8*>("hello world"), 11), hash_name("hello world"));
  // Every length around the eight-byte fold, against the plain byte loop.
  const std::vector<u8> bytes = noise(300, 7);
  // Lengths 1 to 39 cover values below, at and past several multiples of eight.
  for (size_t length = 1; length < 40; ++length)
  {
    const std::vector<u8> part(bytes.begin(), bytes.begin() + static_cast<long>(length));
    EXPECT_EQ(voxel_hash(part.data(), part.size()), reference_djb2(part)) << length;
  }
  EXPECT_EQ(voxel_hash(bytes.data(), bytes.size()), reference_djb2(bytes));
  // A run of zeros still changes the hash with its length.
  const std::vector<u8> zeros(64, 0);
  // Each zero byte still multiplies the hash by 33, so lengths 63 and 64 differ.
  EXPECT_NE(voxel_hash(zeros.data(), 63), voxel_hash(zeros.data(), 64));
}

TEST(VoxelGrid, BlobsRoundTrip)
{
  std::vector<u8> sparse(32 * 32 * 32, 0);
  // Every 97th byte gets a value from 1 to 255, and the rest stay zero.
  for (size_t i = 0; i < sparse.size(); i += 97)
    sparse[i] = static_cast<u8>(i % 255 + 1);
  const struct
  {
    const char* label;
    std::vector<u8> payload;
  } cases[] = {
      {"empty", {}},
      {"one byte", {42}},
      {"sparse grid", sparse},
      {"noise", noise(10000, 3)},
      {"zeros", std::vector<u8>(4096, 0)},
  };
  for (const auto& test : cases)
  {
    SCOPED_TRACE(test.label);
    Array<u8> blob;
    ASSERT_TRUE(compress_blob(test.payload.data(), test.payload.size(), blob));
    // Even the empty payload yields more than the bare header.
    ASSERT_GT(blob.size(), blob_header_bytes);
    EXPECT_LE(blob.size(), blob_capacity(test.payload.size()));
    const u32 size = static_cast<u32>(test.payload.size());
    EXPECT_EQ(blob[0], size & 0xFF); // little-endian header
    EXPECT_EQ(blob[1], (size >> 8) & 0xFF);
    EXPECT_EQ(blob[2], (size >> 16) & 0xFF);
    EXPECT_EQ(blob[3], size >> 24);
    // `back` is prefilled so the test shows that decompression replaces its contents rather than
    // appending to them.
    Array<u8> back{1, 2, 3};
    ASSERT_TRUE(decompress_blob(blob.data(), blob.size(), back));
    EXPECT_EQ(std::vector<u8>(back.begin(), back.end()), test.payload);
  }
}

TEST(VoxelGrid, TheExpansionCheckAcceptsTheMostCompressibleGrid)
{
  // 256^3 zeros compress close to LZ4's limit of 255 to 1.
  std::vector<u8> zeros(256 * 256 * 256, 0);
  Array<u8> blob;
  ASSERT_TRUE(compress_blob(zeros.data(), zeros.size(), blob));
  u32 announced = 0;
  // The size announced in the header must equal the original length.
  ASSERT_TRUE(blob_payload_size(blob.data(), blob.size(), announced));
  EXPECT_EQ(announced, zeros.size());
  Array<u8> back;
  ASSERT_TRUE(decompress_blob(blob.data(), blob.size(), back));
  EXPECT_EQ(back.size(), zeros.size());
}

TEST(VoxelGrid, BlobsWithLyingHeadersAreRefused)
{
  const std::vector<u8> payload = noise(1000, 11);
  Array<u8> good;
  ASSERT_TRUE(compress_blob(payload.data(), payload.size(), good));
  // Copies the good blob and rewrites its 4-byte little-endian size header to `size`.
  auto with_size = [&good](u32 size)
  {
    Array<u8> blob = good;
    blob[0] = static_cast<u8>(size);
    blob[1] = static_cast<u8>(size >> 8);
    blob[2] = static_cast<u8>(size >> 16);
    blob[3] = static_cast<u8>(size >> 24);
    return blob;
  };
  Array<u8> truncated(good.begin(), good.end() - 10);
  Array<u8> extended = good;
  extended.insert(extended.end(), 16, 0);
  const struct
  {
    const char* label;
    Array<u8> blob;
  } cases[] = {
      {"larger than the block", with_size(1001)},
      {"smaller than the block", with_size(999)},
      {"far beyond any expansion", with_size(0xFFFFFFFFu)},
      {"just beyond the expansion limit", with_size(static_cast<u32>((good.size() - 4) * 255 + 1))},
      {"truncated block", truncated},
      {"bytes after the block", extended},
      {"header only", Array<u8>(good.begin(), good.begin() + 4)},
      {"shorter than a header", Array<u8>{1, 0}},
      {"nothing", Array<u8>{}},
  };
  for (const auto& test : cases)
  {
    SCOPED_TRACE(test.label);
    // Prefilled so the test shows that every refused blob leaves the output empty.
    Array<u8> out{9, 9};
    EXPECT_FALSE(decompress_blob(test.blob.data(), test.blob.size(), out));
    EXPECT_TRUE(out.empty());
  }
  // The fixed-size form also wants the caller's size to be the announced one.
  std::vector<u8> wrong(999);
  // The header announces 1000 bytes but the buffer holds 999.
  EXPECT_FALSE(decompress_blob(good.data(), good.size(), wrong.data(), wrong.size()));
  // A caller's own cap refuses before anything is allocated.
  Array<u8> capped;
  // A cap of 999 is below the announced 1000.
  EXPECT_FALSE(decompress_blob(good.data(), good.size(), capped, 999));
}

TEST(VoxelGrid, PayloadsBeyondTheLz4InputLimitAreRefused)
{
  // One byte past the limit gives a capacity of 0, which callers can treat as refused.
  EXPECT_EQ(blob_capacity(max_blob_payload_bytes + 1), 0u);
  EXPECT_GT(blob_capacity(max_blob_payload_bytes), max_blob_payload_bytes);
  u8 byte = 0;
  u8 blob[64];
  // Refused on the size alone: the one byte behind the pointer is never read past.
  EXPECT_EQ(compress_blob(&byte, max_blob_payload_bytes + 1, blob, sizeof(blob)), 0u);
  // A 4-byte output leaves no room after the header for compressed data.
  EXPECT_EQ(compress_blob(&byte, 1, blob, 4), 0u); // no room beyond the header
}
} // namespace
