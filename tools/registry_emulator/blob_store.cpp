/*
 * Keeps blobs by key, either in memory under a byte limit or as files in one directory. Begin
 * gives an upload that takes pieces through Write and hashes them as they come; the blob can be
 * found only once Commit has succeeded, and an upload destroyed before that gives back its room or
 * its temporary file. Commit replaces an older blob of the same key. A blob already handed out by
 * Find stays readable after it is replaced or removed.
 */
#include "registry_emulator/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "registry_emulator/streams.hpp"

namespace registry_emulator {
namespace {

namespace errors = platform::errors;

// Reads errno, so it must run before any cleanup call that could change it.
errors::Error systemError(std::string_view operation, const std::string& path) {
  return errors::New(std::string(operation) + " " + path + ": " + std::strerror(errno));
}

// ---- memory ----------------------------------------------------------

class MemoryBlob final : public Blob {
 public:
  explicit MemoryBlob(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  errors::Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> out) const override {
    // This check comes first because the unsigned subtraction below would wrap for an offset past
    // the end. Near the end the read is short: 4 bytes wanted at offset 8 of a 10-byte blob give
    // 2.
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  const std::string bytes_;
};

// Shared by the store and its uploads, so that either may go first.
struct MemoryState {
  explicit MemoryState(std::uint64_t max) : maxBytes(max) {}
  const std::uint64_t maxBytes;
  std::mutex mutex;
  std::uint64_t used = 0;  // committed blobs plus reservations of uploads
  // Shared pointers, so that erasing or replacing an entry leaves the bytes alive for readers that
  // still hold the blob.
  std::unordered_map<std::string, std::shared_ptr<const MemoryBlob>> blobs;
};

class MemoryUpload final : public Upload {
 public:
  MemoryUpload(std::shared_ptr<MemoryState> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {}

  ~MemoryUpload() override {
    // Commit sets reserved_ to 0, so only an abandoned upload returns room here.
    if (reserved_ == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->used -= reserved_;
  }

  // Claims room for `n` more bytes.
  errors::Error Reserve(std::uint64_t n) {
    std::lock_guard lock(state_->mutex);
    // Compares with the room left instead of adding, so a huge `n` cannot overflow the sum. This
    // keeps `used` at or below maxBytes: with a limit of 100 and 70 used, a claim of 40 is refused
    // because 30 remain.
    if (n > state_->maxBytes - state_->used) return ErrInsufficientStorage();
    state_->used += n;
    reserved_ += n;
    return {};
  }

  void Allocate(std::uint64_t n) { bytes_.reserve(n); }

  errors::Error Write(std::string_view bytes) override {
    const std::uint64_t after = bytes_.size() + bytes.size();
    // Claims only what goes beyond the reservation: with 10 reserved and 8 written, 5 more bytes
    // make 13 and claim 3. On refusal neither the bytes nor the hash has changed.
    if (after > reserved_) {
      if (errors::Error err = Reserve(after - reserved_)) return err;
    }
    bytes_.append(bytes);
    sha_.Update(bytes);
    return {};
  }

  errors::Result<Stored> Commit() override {
    // The size must be taken before bytes_ is moved from in the next statement.
    Stored stored{bytes_.size(), sha_.FinishHex()};
    auto blob = std::make_shared<const MemoryBlob>(std::move(bytes_));
    std::lock_guard lock(state_->mutex);
    auto& slot = state_->blobs[key_];
    // Until this point the old blob and the new upload both count, so replacing a blob needs room
    // for the two together.
    if (slot) state_->used -= slot->Size();
    slot = std::move(blob);
    // The reservation now accounts for the blob; a hint larger than the
    // body gives its surplus back.
    state_->used -= reserved_ - stored.Size;
    // With 10 reserved and a body of 8, 2 went back and 8 stay charged to the blob. Zero keeps the
    // destructor from returning those 8 as well.
    reserved_ = 0;
    return stored;
  }

 private:
  std::shared_ptr<MemoryState> state_;
  const std::string key_;
  std::string bytes_;
  std::uint64_t reserved_ = 0;
  Sha256 sha_;
};

class MemoryStore final : public BlobStore {
 public:
  explicit MemoryStore(std::uint64_t maxBytes) : state_(std::make_shared<MemoryState>(maxBytes)) {}

  errors::Result<std::unique_ptr<Upload>> Begin(std::string_view key,
                                                std::optional<std::uint64_t> sizeHint) override {
    auto upload = std::make_unique<MemoryUpload>(state_, std::string(key));
    if (sizeHint) {
      // Room is claimed before memory is allocated, so a hint beyond the limit is refused without
      // asking for that much memory.
      if (errors::Error err = upload->Reserve(*sizeHint)) return err;
      upload->Allocate(*sizeHint);
    }
    return std::unique_ptr<Upload>(std::move(upload));
  }

  errors::Result<std::shared_ptr<const Blob>> Find(std::string_view key) const override {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->blobs.find(std::string(key));
    // A missing key is not an error: the result succeeds and holds a null pointer.
    if (it == state_->blobs.end()) return std::shared_ptr<const Blob>();
    return std::shared_ptr<const Blob>(it->second);
  }

  bool Remove(std::string_view key) override {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->blobs.find(std::string(key));
    if (it == state_->blobs.end()) return false;
    state_->used -= it->second->Size();
    state_->blobs.erase(it);
    return true;
  }

 private:
  std::shared_ptr<MemoryState> state_;
};

// ---- directory -------------------------------------------------------
//
// File I/O blocks the I/O thread that runs it. The emulator runs on local
// disks for tests and benchmarks, where that costs less than handing each
// piece to another thread.

constexpr std::string_view kUploadPrefix = ".upload-";

class FileBlob final : public Blob {
 public:
  // Takes ownership of `fd` and closes it at the end, which is why copying is disabled.
  FileBlob(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBlob() override { ::close(fd_); }
  FileBlob(const FileBlob&) = delete;
  FileBlob& operator=(const FileBlob&) = delete;

  std::uint64_t Size() const override { return size_; }
  errors::Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> out) const override {
    std::size_t done = 0;
    // pread may return less than asked, so the loop goes on until `out` is full or the file ends.
    // It takes the offset as an argument and leaves the file position alone, so readers sharing
    // one blob don't disturb each other.
    while (done < out.size()) {
      const ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::New(std::string("read blob: ") + std::strerror(errno));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  const int fd_;
  const std::uint64_t size_;
};

class FileUpload final : public Upload {
 public:
  FileUpload(int fd, std::string tempPath, std::string finalPath)
      : fd_(fd), tempPath_(std::move(tempPath)), finalPath_(std::move(finalPath)) {}
  ~FileUpload() override {
    if (fd_ >= 0) ::close(fd_);
    // Also covers a Commit that failed at close or rename, since committed_ is set only after
    // both.
    if (!committed_) ::unlink(tempPath_.c_str());
  }
  FileUpload(const FileUpload&) = delete;
  FileUpload& operator=(const FileUpload&) = delete;

  errors::Error Write(std::string_view bytes) override {
    // Hash and size count the bytes before they reach the file, so an upload whose Write failed
    // must not be committed.
    sha_.Update(bytes);
    size_ += bytes.size();
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno == ENOSPC) return ErrInsufficientStorage();
        return systemError("write", tempPath_);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  errors::Result<Stored> Commit() override {
    // The descriptor is given up even if close fails, so the destructor does not close that number
    // a second time.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return systemError("close", tempPath_);
    // Both paths lie in the same directory, so the rename replaces the target in one step: Find
    // opens either the old blob or the whole new one.
    if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
      return systemError("rename", tempPath_);
    }
    committed_ = true;
    return Stored{size_, sha_.FinishHex()};
  }

 private:
  int fd_;
  const std::string tempPath_;
  const std::string finalPath_;
  std::uint64_t size_ = 0;
  Sha256 sha_;
  bool committed_ = false;
};

class DirectoryStore final : public BlobStore {
 public:
  explicit DirectoryStore(std::string dir) : dir_(std::move(dir)) {}

  errors::Result<std::unique_ptr<Upload>> Begin(std::string_view key,
                                                std::optional<std::uint64_t>) override {
    std::string temp = dir_ + "/" + std::string(kUploadPrefix) + Hex(RandomBytes(12));
    // O_EXCL makes an existing name an error, so two uploads cannot share a file. The size hint
    // goes unused; a full disk shows up later, in Write.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return systemError("open", temp);
    return std::unique_ptr<Upload>(std::make_unique<FileUpload>(fd, std::move(temp), fileFor(key)));
  }

  errors::Result<std::shared_ptr<const Blob>> Find(std::string_view key) const override {
    const std::string path = fileFor(key);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::shared_ptr<const Blob>();
    if (fd < 0) return systemError("open", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Built before the close, which may overwrite errno.
      errors::Error err = systemError("stat", path);
      ::close(fd);
      return err;
    }
    return std::shared_ptr<const Blob>(
        std::make_shared<FileBlob>(fd, static_cast<std::uint64_t>(st.st_size)));
  }

  // False stands for any failure of unlink, not just for a missing blob.
  bool Remove(std::string_view key) override { return ::unlink(fileFor(key).c_str()) == 0; }

 private:
  // Keys are request paths: hashing them gives flat, safe file names.
  std::string fileFor(std::string_view key) const {
    // One key gives one name, also after a restart. The "blob-" start keeps finished blobs apart
    // from the upload names that OpenDirectoryStore deletes.
    Sha256 sha;
    sha.Update(key);
    return dir_ + "/blob-" + sha.FinishHex();
  }

  const std::string dir_;
};

}  // namespace

const errors::Error& ErrInsufficientStorage() {
  // One object for both stores: the memory store returns it when its limit is reached, the
  // directory store when the disk is full.
  static const errors::Error err = errors::New("insufficient storage");
  return err;
}

std::unique_ptr<BlobStore> NewMemoryStore(std::uint64_t maxBytes) {
  return std::make_unique<MemoryStore>(maxBytes);
}

errors::Result<std::unique_ptr<BlobStore>> OpenDirectoryStore(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::New("create " + dir + ": " + ec.message());
  // Removes uploads left by a process that ended before its destructors ran. It would also remove
  // those of a running store, so a directory must serve one store at a time.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(kUploadPrefix)) {
      // A separate code, so that a leftover that can't be removed neither stops the loop nor fails
      // the opening.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  if (ec) return errors::New("list " + dir + ": " + ec.message());
  return std::unique_ptr<BlobStore>(std::make_unique<DirectoryStore>(dir));
}

}  // namespace registry_emulator
