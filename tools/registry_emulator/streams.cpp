#include "registry_emulator/streams.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace registry_emulator {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    std::fputs("registry-emulator: the random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &size);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

GzipEncoder::GzipEncoder() {
  // 15 + 16: the largest window, wrapped as gzip rather than zlib. Level 1:
  // the emulator serves benchmarks, where speed matters more than ratio.
  if (deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib cannot start a gzip stream");
  }
}

GzipEncoder::~GzipEncoder() { deflateEnd(&z_); }

bool GzipEncoder::NeedsInput() const { return !last_ && z_.avail_in == 0; }

void GzipEncoder::Feed(std::string_view input, bool last) {
  // zlib never writes through next_in.
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z_.avail_in = static_cast<uInt>(input.size());
  last_ = last;
}

std::size_t GzipEncoder::Drain(std::span<char> out) {
  if (done_ || out.empty()) return 0;
  z_.next_out = reinterpret_cast<Bytef*>(out.data());
  z_.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z_, last_ ? Z_FINISH : Z_NO_FLUSH);
  if (rc == Z_STREAM_END) done_ = true;
  // Z_BUF_ERROR only says that no progress was possible, which the caller
  // answers with more input or more room; other codes cannot occur with a
  // well-formed stream.
  return out.size() - z_.avail_out;
}

std::uint64_t PseudoRandomStream::nextWord() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void PseudoRandomStream::Fill(std::span<char> out) {
  std::size_t i = 0;
  for (; i < out.size() && left_ > 0; ++i, --left_, word_ >>= 8) {
    out[i] = static_cast<char>(word_ & 0xff);
  }
  // Whole words while they fit: the common case, kept free of the per-byte
  // bookkeeping.
  for (; out.size() - i >= 8; i += 8) {
    std::uint64_t w = nextWord();
    for (std::size_t k = 0; k < 8; ++k, w >>= 8) out[i + k] = static_cast<char>(w & 0xff);
  }
  if (i < out.size()) {
    word_ = nextWord();
    left_ = 8;
    for (; i < out.size(); ++i, --left_, word_ >>= 8) out[i] = static_cast<char>(word_ & 0xff);
  }
}

}  // namespace registry_emulator
