// Where uploaded blobs live: in memory under a byte budget, or as files in
// a directory. Bodies go in and out in pieces, so the store never needs a
// second copy of a blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace registry_emulator {

// The error of a store that has no room left; compare with ==.
const platform::errors::Error& ErrInsufficientStorage();

// What a finished upload stored.
struct Stored {
  std::uint64_t Size = 0;
  std::string Sha256;  // lowercase hexadecimal
};

// The bytes of a blob as found. They stay readable after the blob has been
// replaced or removed, so a download in progress finishes with the bytes it
// started with.
class Blob {
 public:
  virtual ~Blob() = default;
  virtual std::uint64_t Size() const = 0;
  // Copies bytes from `offset` into `out`: out.size() of them, fewer only at
  // the end. Errors: the file system's.
  virtual platform::errors::Result<std::size_t> ReadAt(std::uint64_t offset,
                                                       std::span<char> out) const = 0;
};

// A blob being written. Nobody sees it until Commit; an upload dropped
// without Commit leaves no trace and gives its room back.
class Upload {
 public:
  virtual ~Upload() = default;
  // Appends `bytes`. Errors: ErrInsufficientStorage(), the file system's.
  virtual platform::errors::Error Write(std::string_view bytes) = 0;
  // Makes the blob visible under its key, replacing any blob there. Only
  // once, and only after every Write succeeded.
  virtual platform::errors::Result<Stored> Commit() = 0;
};

// Thread-safe.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Starts a blob under `key`. `sizeHint`, the body's announced length, lets
  // the store refuse at once (ErrInsufficientStorage()) and allocate once.
  virtual platform::errors::Result<std::unique_ptr<Upload>> Begin(
      std::string_view key, std::optional<std::uint64_t> sizeHint) = 0;
  // The blob under `key`; null when there is none.
  virtual platform::errors::Result<std::shared_ptr<const Blob>> Find(
      std::string_view key) const = 0;
  // Removes the blob under `key`; false when there was none.
  virtual bool Remove(std::string_view key) = 0;
};

// A store in memory holding at most `maxBytes` bytes of blobs, committed and
// in progress together. A replaced or removed blob's bytes count no longer,
// although a download still reading them keeps them alive.
std::unique_ptr<BlobStore> NewMemoryStore(std::uint64_t maxBytes);

// A store in directory `dir` (made when missing): each blob is a file named
// after the SHA-256 of its key, written under a temporary name and renamed
// into place, so readers only ever see whole blobs. Blobs left there by an
// earlier run are served again; unfinished uploads of one are deleted.
// Errors: the file system's.
platform::errors::Result<std::unique_ptr<BlobStore>> OpenDirectoryStore(const std::string& dir);

}  // namespace registry_emulator
