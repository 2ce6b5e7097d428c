#include "registry_emulator/blobs.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "registry_emulator/blob_store.hpp"
#include "registry_emulator/http_rules.hpp"
#include "registry_emulator/streams.hpp"

namespace registry_emulator {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace errors = platform::errors;

// Bytes [offset, offset + left) of a blob. Not an aggregate on purpose:
// g++ 12 destroys an aggregate temporary built inside a co_await
// expression twice, and these are built right there.
struct BlobSource {
  // The caller keeps first + count within the blob's size, because a read that comes up short is
  // treated as an error.
  BlobSource(std::shared_ptr<const Blob> source, std::uint64_t first, std::uint64_t count)
      : blob(std::move(source)), offset(first), left(count) {}

  std::shared_ptr<const Blob> blob;
  std::uint64_t offset = 0;
  std::uint64_t left = 0;

  // Each call continues where the last one stopped. With left at 100000 and a 65536-byte buffer,
  // the first call gives 65536 bytes and the second 34464 with last set; an empty blob gives one
  // empty last piece.
  errors::Result<Piece> operator()(std::span<char> out) {
    const std::size_t want = std::min<std::uint64_t>(left, out.size());
    auto got = blob->ReadAt(offset, out.first(want));
    if (!got) return got.Err();
    // A file shortened behind the store's back.
    if (*got < want) return errors::New("the blob ended early");
    offset += want;
    left -= want;
    return Piece{want, left == 0};
  }
};

// A blob gzip-compressed on the fly; the raw bytes pass through a second
// buffer of the piece size.
struct GzipSource {
  explicit GzipSource(BlobSource source)
      : raw(std::move(source)), input(kPieceSize), encoder(std::make_shared<GzipEncoder>()) {}

  // Loops because compressed bytes need not come out for each piece fed in: it goes on until there
  // is output to hand over or the encoder is done. The final piece may therefore be empty.
  errors::Result<Piece> operator()(std::span<char> out) {
    for (;;) {
      if (encoder->NeedsInput()) {
        // This overwrites input, so it must wait until the encoder asks for more.
        auto next = raw(input);
        if (!next) return next.Err();
        encoder->Feed(std::string_view(input.data(), next->size), next->last);
      }
      const std::size_t n = encoder->Drain(out);
      if (n > 0 || encoder->Done()) return Piece{n, encoder->Done()};
    }
  }

  BlobSource raw;
  // Moving a vector leaves its heap bytes where they are, so a view fed to the encoder outlives a
  // move of this source.
  std::vector<char> input;
  // zlib's state points back at its stream, which therefore never moves.
  // Shared only because a BodySource must be copyable; it is moved, never
  // copied, so one source owns it.
  std::shared_ptr<GzipEncoder> encoder;
};


// A full store becomes 507 and any other error 500 with its text.
template <class Stream>
asio::awaitable<void> refuseStorage(Exchange<Stream>& x, const errors::Error& err) {
  if (err == ErrInsufficientStorage()) {
    co_await replyText(x, http::status::insufficient_storage, "insufficient storage\n");
  } else {
    co_await replyText(x, http::status::internal_server_error,
                       "cannot store the blob: " + err.Text() + "\n");
  }
}

// Registries that build their URLs from the request, as Debian's does by
// default, name whatever Host they were sent; a client that follows such a
// URL goes wherever that names. Without a Host there is nothing to build
// from, and the path stays relative.
template <class Stream>
std::string locationOf(const Exchange<Stream>& x, std::string_view path) {
  const std::string_view host = x.field(http::field::host);
  if (!x.settings.absoluteUrls || host.empty()) return std::string(path);
  return std::string(x.settings.tls ? "https://" : "http://") + std::string(host) +
         std::string(path);
}

template <class Stream>
asio::awaitable<void> putBlob(Exchange<Stream>& x, std::string_view path) {
  std::optional<std::uint64_t> length;
  if (const auto announced = x.parser.content_length()) length = *announced;
  auto upload = x.settings.store->Begin(path, length);
  if (!upload) {
    co_await refuseStorage(x, upload.Err());
    co_return;
  }
  errors::Error writeError;
  const errors::Error readError = co_await readBody(x, [&](std::string_view part) {
    // After a failed write the rest is still read, so the refusal can go
    // out on a connection that stays usable.
    if (!writeError) writeError = (*upload)->Write(part);
  });
  if (readError) co_return;  // the upload goes, leaving nothing behind
  if (writeError) {
    co_await refuseStorage(x, writeError);
    co_return;
  }
  auto stored = (*upload)->Commit();
  if (!stored) {
    co_await refuseStorage(x, stored.Err());
    co_return;
  }
  Head head = makeHead(x, http::status::created, "");
  head.set("Digest", "sha256=" + stored->Sha256);
  head.set(http::field::location, locationOf(x, path));
  co_await reply(x, std::move(head), "");
}

template <class Stream>
asio::awaitable<void> getBlob(Exchange<Stream>& x, std::string_view path) {
  auto found = x.settings.store->Find(path);
  if (!found) {
    co_await replyText(x, http::status::internal_server_error,
                       "cannot read the blob: " + found.Err().Text() + "\n");
    co_return;
  }
  if (*found == nullptr) {
    co_await replyText(x, http::status::not_found, "blob not found\n");
    co_return;
  }
  const std::uint64_t size = (*found)->Size();
  // HEAD is answered before Range and Accept-Encoding are looked at, so it announces the full
  // uncompressed size.
  if (x.isHead()) {
    Head head = makeHead(x, http::status::ok, kOctets);
    head.set(http::field::accept_ranges, "bytes");
    co_await sendHeadOnly(x, std::move(head), size);
    co_return;
  }

  const RangeRequest range = ParseRange(x.field(http::field::range), size);
  if (range.kind == RangeRequest::Unsatisfiable) {
    Head head = makeHead(x, http::status::range_not_satisfiable, kText);
    head.set(http::field::content_range, "bytes */" + std::to_string(size));
    co_await reply(x, std::move(head), "range not satisfiable\n");
    co_return;
  }
  if (range.kind == RangeRequest::Part) {
    Head head = makeHead(x, http::status::partial_content, kOctets);
    head.set(http::field::accept_ranges, "bytes");
    head.set(http::field::content_range, "bytes " + std::to_string(range.First) + "-" +
                                             std::to_string(range.Last) + "/" +
                                             std::to_string(size));
    // Both ends are inclusive: First 0 and Last 99 make 100 bytes, and for a blob of 1000 the
    // header reads "bytes 0-99/1000". Parts go out uncompressed whatever the settings say.
    const std::uint64_t length = range.Last - range.First + 1;
    co_await streamBody(x, std::move(head), length, BlobSource(*found, range.First, length));
    co_return;
  }

  Head head = makeHead(x, http::status::ok, kOctets);
  head.set(http::field::accept_ranges, "bytes");
  if (x.settings.gzip) {
    // Set on the uncompressed answer too, so that a cache keeps the two forms apart.
    head.set(http::field::vary, "Accept-Encoding");
    if (AcceptsGzip(x.field(http::field::accept_encoding))) {
      head.set(http::field::content_encoding, "gzip");
      // The compressed size is unknown until the last byte, hence no length.
      co_await streamBody(x, std::move(head), std::nullopt,
                          GzipSource(BlobSource(*found, 0, size)));
      co_return;
    }
  }
  co_await streamBody(x, std::move(head), size, BlobSource(*found, 0, size));
}

}  // namespace

// `path` is only a view, so its characters must stay alive until the awaited call has finished.
template <class Stream>
asio::awaitable<void> blobRequest(Exchange<Stream>& x, std::string_view path) {
  switch (x.request().method()) {
    case http::verb::put:
    case http::verb::post:
      co_await putBlob(x, path);
      break;
    case http::verb::get:
    case http::verb::head:
      co_await getBlob(x, path);
      break;
    case http::verb::delete_:
      if (x.settings.store->Remove(path)) {
        co_await reply(x, makeHead(x, http::status::no_content, ""), "");
      } else {
        co_await replyText(x, http::status::not_found, "blob not found\n");
      }
      break;
    default:
      co_await methodNotAllowed(x, "GET, HEAD, PUT, POST, DELETE");
  }
}

// The definitions are in a source file, so callers elsewhere link only against the stream types
// named here.
template asio::awaitable<void> blobRequest(Exchange<PlainStream>&, std::string_view);
template asio::awaitable<void> blobRequest(Exchange<TlsStream>&, std::string_view);

}  // namespace registry_emulator
