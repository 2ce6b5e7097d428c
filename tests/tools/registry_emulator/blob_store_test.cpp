#include "registry_emulator/blob_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace registry_emulator {
namespace {

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string readAll(const Blob& blob, std::size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    auto got = blob.ReadAt(out.size(), buffer);
    EXPECT_TRUE(got.Ok());
    if (!got.Ok() || *got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

// Stores `pieces` under `key`; the commit's error when any step fails.
platform::errors::Result<Stored> put(BlobStore& store, const std::string& key,
                                     const std::vector<std::string>& pieces,
                                     std::optional<std::uint64_t> hint = std::nullopt) {
  auto upload = store.Begin(key, hint);
  if (!upload) return upload.Err();
  for (const std::string& piece : pieces) {
    if (auto err = (*upload)->Write(piece)) return err;
  }
  return (*upload)->Commit();
}

std::shared_ptr<const Blob> find(const BlobStore& store, const std::string& key) {
  auto found = store.Find(key);
  EXPECT_TRUE(found.Ok());
  return found.Ok() ? *found : nullptr;
}

TEST(BlobStoreTest, BothStoresKeepWholeBlobsOnly) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<BlobStore>()> make;
  } cases[] = {
      {"memory", [] { return NewMemoryStore(1 << 20); }},
      {"directory", [&dir] { return OpenDirectoryStore(dir.path() + "/blobs").Value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BlobStore> store = c.make();

    auto stored = put(*store, "/v2/a", {"a", "", "bc"});
    ASSERT_TRUE(stored.Ok()) << stored.Err().Text();
    EXPECT_EQ(stored->Size, 3u);
    EXPECT_EQ(stored->Sha256, kAbcSha256);
    const auto before = find(*store, "/v2/a");
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(readAll(*before, 2), "abc");

    // An upload dropped half way leaves the old blob alone; a committed one
    // replaces it, while a reader that found the old one keeps reading it.
    {
      auto upload = store->Begin("/v2/a", std::nullopt);
      ASSERT_TRUE(upload.Ok());
      EXPECT_FALSE((*upload)->Write("partial"));
    }
    EXPECT_EQ(readAll(*find(*store, "/v2/a"), 64), "abc");
    ASSERT_TRUE(put(*store, "/v2/a", {"replacement"}).Ok());
    EXPECT_EQ(readAll(*find(*store, "/v2/a"), 64), "replacement");
    EXPECT_EQ(readAll(*before, 64), "abc");

    EXPECT_EQ(find(*store, "/v2/b"), nullptr);
    EXPECT_TRUE(store->Remove("/v2/a"));
    EXPECT_FALSE(store->Remove("/v2/a"));
    EXPECT_EQ(find(*store, "/v2/a"), nullptr);
  }
  // Nothing of the dropped upload, nor of the removed blob, stays on disk.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/blobs")) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST(BlobStoreTest, MemoryStoreKeepsToItsBudget) {
  std::unique_ptr<BlobStore> store = NewMemoryStore(100);
  ASSERT_TRUE(put(*store, "a", {std::string(60, 'a')}, 60).Ok());

  // An announced length beyond the room left is refused before any byte.
  EXPECT_EQ(store->Begin("b", 41).Err(), ErrInsufficientStorage());
  // An unannounced one is refused at the byte that no longer fits, and
  // dropping it gives its room back.
  {
    auto upload = store->Begin("b", std::nullopt);
    ASSERT_TRUE(upload.Ok());
    EXPECT_FALSE((*upload)->Write(std::string(40, 'b')));
    EXPECT_EQ((*upload)->Write("b"), ErrInsufficientStorage());
  }
  ASSERT_TRUE(put(*store, "b", {std::string(30, 'b')}, 30).Ok());

  // A replacement needs room of its own while it is written; once
  // committed, only the new size counts. Removing frees a blob's room.
  ASSERT_TRUE(put(*store, "a", {std::string(10, 'a')}).Ok());
  ASSERT_TRUE(put(*store, "c", {std::string(60, 'c')}, 60).Ok());
  EXPECT_EQ(store->Begin("d", 1).Err(), ErrInsufficientStorage());
  EXPECT_TRUE(store->Remove("c"));
  EXPECT_TRUE(put(*store, "d", {std::string(60, 'd')}, 60).Ok());
}

}  // namespace
}  // namespace registry_emulator
