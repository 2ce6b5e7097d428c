// Transforms that bodies pass through piece by piece, so that no body is
// ever held whole for them: SHA-256, gzip compression, and a reproducible
// stream of pseudo-random bytes.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace registry_emulator {

// Lowercase hexadecimal of `bytes`.
std::string Hex(std::string_view bytes);

// `count` bytes from OpenSSL's random generator. Aborts when it fails: the
// emulator cannot hand out secrets or tokens without it.
std::string RandomBytes(std::size_t count);

// SHA-256 over bytes given in any number of pieces.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view bytes);
  // The digest in lowercase hexadecimal; the object is spent afterwards.
  std::string FinishHex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// A gzip (RFC 1952) compressor fed and drained in pieces through the
// caller's buffers.
class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // True when the last input given was consumed and more may be given.
  bool NeedsInput() const;
  // Gives the next input, borrowed until NeedsInput() holds again. `last`:
  // nothing follows it.
  void Feed(std::string_view input, bool last);
  // Writes compressed bytes into `out` and gives how many (possibly 0 while
  // input is wanted).
  std::size_t Drain(std::span<char> out);
  // True once the whole stream, trailer included, has been drained.
  bool Done() const { return done_; }

 private:
  z_stream z_{};
  bool last_ = false;
  bool done_ = false;
};

// An endless, reproducible stream of pseudo-random bytes: the outputs of
// splitmix64 seeded with 0, each written little-endian. Fast enough that a
// download benchmark measures the transport, not the generator.
class PseudoRandomStream {
 public:
  // Fills `out` with the next out.size() bytes of the stream.
  void Fill(std::span<char> out);

 private:
  std::uint64_t nextWord();

  std::uint64_t state_ = 0;
  std::uint64_t word_ = 0;
  unsigned left_ = 0;  // bytes of word_ not yet given out
};

}  // namespace registry_emulator
