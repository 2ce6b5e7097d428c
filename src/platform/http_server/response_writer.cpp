#include "platform/http_server/response_writer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "platform/fmt/fmt.hpp"
#include "platform/http/header.hpp"
#include "platform/http/wire.hpp"
#include "platform/http_server/diag.hpp"
#include "platform/http_server/head.hpp"
#include "platform/http_server/server.hpp"
#include "platform/http_server/sniff.hpp"
#include "platform/runtime/thread_spare.hpp"

namespace platform::http_server {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

void appendField(std::string& out, std::string_view name, std::string_view value,
                 bool checked = false) {
  // A line break inside a value would start a field of its own. Valid
  // values (nearly all) hold none and go whole, after a check of eight
  // bytes at a time unless a parser has checked them already.
  if (checked || http::ValidHeaderFieldValue(value)) {
    http::AppendFieldLine(out, name, value);
    return;
  }
  std::string cleaned(value);
  for (char& c : cleaned) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  http::AppendFieldLine(out, name, cleaned);
}

// The Date value, made once a second per thread.
const std::string& currentDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    text = HttpDate(now);
  }
  return text;
}

void appendStatusLine(std::string& out, unsigned version, int code) {
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(code)).append(" ").append(StatusText(code)).append(kCrlf);
}

// Room for a typical head, so that it is allocated once, not grown.
constexpr std::size_t kHeadReserve = 1024;

// The held bytes are needed only until the head goes out: each thread keeps
// one spare buffer for the next response instead of allocating one each.
thread_local std::unique_ptr<char[]> spareHeldBuffer;

std::unique_ptr<char[]> takeHeldBuffer() {
  if (spareHeldBuffer) return std::move(spareHeldBuffer);
  return std::make_unique<char[]>(kBufferedBodyBytes);
}

// Fields the server writes itself or that belong to the connection, not
// to the message.
bool serverOwned(std::string_view name) {
  return name == "Transfer-Encoding" || name == "Connection" || name == "Keep-Alive" ||
         name == "Trailer" || name == "Content-Length";
}

}  // namespace

connWriter::chunkLine::chunkLine(std::size_t size) {
  const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
  length = static_cast<std::size_t>(n);
}

connWriter::connWriter(connState& conn, requestBody* body, bool headRequest, unsigned version,
                       bool keepAlive)
    : conn_(conn), body_(body), headRequest_(headRequest), version_(version), keepAlive_(keepAlive) {}

connWriter::~connWriter() {
  runtime::GiveSpare(head_, 4 * kHeadReserve);
  if (held_ && !spareHeldBuffer) spareHeldBuffer = std::move(held_);
}

bool connWriter::bodyAllowed() const {
  return !http::StatusHasNoBody(status_);
}

errors::Error connWriter::fail(const boost::system::error_code& ec) {
  error_ = errors::New(ioErrorText("write", conn_.local, conn_.remote, ec));
  keepAlive_ = false;
  return error_;
}

asio::awaitable<errors::Error> connWriter::WriteHeader(int statusCode) {
  const bool interim = statusCode >= 100 && statusCode < 200 && statusCode != 101;
  if (!interim || aborted_ || status_ != 0) co_return SetStatus(statusCode);
  // Interim answers mean nothing to HTTP/1.0 clients.
  if (version_ < 11 || error_) co_return error_;
  std::string head;
  appendStatusLine(head, version_, statusCode);
  for (const auto& [name, values] : header_) {
    if (serverOwned(name) || (!values.Checked() && !http::ValidHeaderFieldName(name))) continue;
    for (const auto& v : values) appendField(head, name, v, values.Checked());
  }
  head.append(kCrlf);
  if (const auto ec = co_await conn_.write(asio::buffer(head))) co_return fail(ec);
  co_return errors::Error();
}

errors::Error ResponseWriter::SetRelayedStatus(int statusCode, std::int64_t) { return SetStatus(statusCode); }

errors::Error connWriter::SetStatus(int statusCode) { return fixStatus(statusCode, std::nullopt); }

errors::Error connWriter::SetRelayedStatus(int statusCode, std::int64_t declaredLength) {
  return fixStatus(statusCode, declaredLength);
}

errors::Error connWriter::fixStatus(int statusCode, std::optional<std::int64_t> declaredLength) {
  if (aborted_ || status_ != 0) return errors::Error();
  if (statusCode < 100 || statusCode > 999)
    return fmt::Errorf("http: invalid WriteHeader code %d", statusCode);
  if (statusCode < 200 && statusCode != 101)
    return fmt::Errorf("http: informational code %d is for WriteHeader", statusCode);
  status_ = statusCode;
  // After a protocol switch nothing on this connection is HTTP any more.
  if (statusCode == 101) keepAlive_ = false;
  // The storage of an earlier head on this thread, given back when done.
  head_ = runtime::TakeSpare<std::string>();
  head_.reserve(kHeadReserve);
  appendStatusLine(head_, version_, statusCode);
  if (declaredLength) declared_ = *declaredLength;
  for (const auto& [field, values] : header_) {
    // Views compare their lengths first: most of these tests end there.
    const std::string_view name = field;
    if (name == "Connection") {
      for (const auto& v : values) {
        if (http::HasToken(v, "close")) keepAlive_ = false;
      }
      continue;
    }
    if (name == "Content-Length") {
      if (values.empty()) continue;
      if (!declaredLength) declared_ = http::ParseContentLength(values.front());
      if (declared_ < 0) WriteDiagnostic("http: invalid Content-Length of " + fmt::Quote(values.front()));
      continue;
    }
    if (serverOwned(name) || (!values.Checked() && !http::ValidHeaderFieldName(name))) continue;
    if (name == "Date") hasDate_ = true;
    if (name == "Content-Type" || name == "Content-Encoding") hasType_ = true;
    for (const auto& v : values) appendField(head_, name, v, values.Checked());
  }
  return errors::Error();
}

std::optional<errors::Result<std::size_t>> connWriter::accept(asio::const_buffer data) {
  if (aborted_) return errors::New("http: response aborted");
  if (error_) return error_;
  if (status_ == 0) {
    if (auto e = SetStatus(200)) return e;
  }
  if (!bodyAllowed())
    return errors::New("http: request method or response status code does not allow body");
  const std::size_t n = data.size();
  if (n == 0) return std::size_t{0};
  if (!headRequest_ && declared_ >= 0 && written_ + n > static_cast<std::uint64_t>(declared_))
    return errors::New("http: wrote more than the declared Content-Length");
  written_ += n;
  if (!committed_ && heldSize_ + n <= kBufferedBodyBytes) {
    if (!held_) held_ = takeHeldBuffer();
    std::memcpy(held_.get() + heldSize_, data.data(), n);
    heldSize_ += n;
    return n;
  }
  if (committed_ && headRequest_) return n;
  return std::nullopt;
}

std::optional<errors::Result<std::size_t>> connWriter::WriteAtOnce(asio::const_buffer data) {
  // Only bytes that accept takes whole; any others are Write's to send.
  const bool taken = committed_ ? headRequest_ : heldSize_ + data.size() <= kBufferedBodyBytes;
  if (!taken) return std::nullopt;
  return accept(data);
}

asio::awaitable<errors::Result<std::size_t>> connWriter::Write(asio::const_buffer data) {
  if (auto done = accept(data)) co_return std::move(*done);
  if (!committed_) {
    if (auto e = co_await commit(false, data)) co_return e;
  } else if (auto e = co_await sendBody(data)) {
    co_return e;
  }
  co_return data.size();
}

asio::awaitable<errors::Result<std::size_t>> ResponseWriter::WriteFromPipe(int, std::size_t) {
  throw std::logic_error("WriteFromPipe on a response that cannot take it");
  co_return 0;
}

bool connWriter::TakesFromPipe() const {
  if (aborted_ || error_ || headRequest_ || status_ == 0 || declared_ < 0 || !bodyAllowed()) return false;
  // Before the head goes out its type may still have to be sniffed from the
  // first bytes, which a pipe does not show.
  return committed_ ? framing_ == Framing::Length : hasType_;
}

asio::awaitable<errors::Result<std::size_t>> connWriter::WriteFromPipe(int pipeOut, std::size_t n) {
  if (aborted_) co_return errors::New("http: response aborted");
  if (error_) co_return error_;
  if (n == 0) co_return std::size_t{0};
  if (written_ + n > static_cast<std::uint64_t>(declared_))
    co_return errors::New("http: wrote more than the declared Content-Length");
  written_ += n;
  if (!committed_) {
    if (auto e = co_await commit(false, asio::const_buffer())) co_return e;
  }
  if (const auto ec = co_await conn_.spliceFrom(pipeOut, n)) co_return fail(ec);
  co_return n;
}

asio::awaitable<errors::Error> connWriter::sendBody(asio::const_buffer data) {
  boost::system::error_code ec;
  if (framing_ == Framing::Chunked) {
    const chunkLine size(data.size());
    const std::array<asio::const_buffer, 3> buffers{size.buffer(), data, asio::buffer(kCrlf)};
    ec = co_await conn_.write(buffers);
  } else {
    ec = co_await conn_.write(data);
  }
  if (ec) co_return fail(ec);
  co_return errors::Error();
}

void connWriter::chooseFraming(bool done) {
  const bool allowed = bodyAllowed();
  std::string& h = head_;
  if (headRequest_) {
    framing_ = Framing::None;
    if (declared_ >= 0)
      appendField(h, "Content-Length", std::to_string(declared_));
    else if (done && allowed && written_ > 0)
      appendField(h, "Content-Length", std::to_string(written_));
  } else if (!allowed) {
    framing_ = Framing::None;
    if (status_ == 304 && declared_ >= 0) appendField(h, "Content-Length", std::to_string(declared_));
  } else if (declared_ >= 0) {
    framing_ = Framing::Length;
    appendField(h, "Content-Length", std::to_string(declared_));
  } else if (done) {
    framing_ = Framing::Length;
    declared_ = static_cast<std::int64_t>(heldSize_);
    appendField(h, "Content-Length", std::to_string(heldSize_));
  } else if (version_ >= 11) {
    framing_ = Framing::Chunked;
    appendField(h, "Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::UntilClose;
    keepAlive_ = false;
  }
}

void connWriter::completeHead(bool done, asio::const_buffer more) {
  std::string& h = head_;
  if (!hasType_ && bodyAllowed() && (heldSize_ > 0 || more.size() > 0)) {
    std::array<char, kSniffLength> first;
    std::size_t n = std::min(heldSize_, first.size());
    if (n > 0) std::memcpy(first.data(), held_.get(), n);
    const std::size_t fromMore = std::min(first.size() - n, more.size());
    if (fromMore > 0) std::memcpy(first.data() + n, more.data(), fromMore);
    n += fromMore;
    appendField(h, "Content-Type", DetectContentType(std::string_view(first.data(), n)));
  }
  if (!hasDate_) appendField(h, "Date", currentDate());
  if (aborted_ || conn_.Draining() || (body_ && body_->continuePending())) keepAlive_ = false;
  // A handler that returned short of its declared length: the connection
  // will close, and the head can say so.
  if (done && framing_ == Framing::Length && written_ < static_cast<std::uint64_t>(declared_))
    keepAlive_ = false;
  if (!keepAlive_) {
    if (version_ >= 11) appendField(h, "Connection", "close");
  } else if (version_ < 11) {
    appendField(h, "Connection", "keep-alive");
  }
  h.append(kCrlf);
}

std::array<asio::const_buffer, 5> connWriter::stageCommit(bool done, asio::const_buffer more) {
  committed_ = true;
  conn_.headSent = true;
  if (headRequest_) more = asio::const_buffer();
  const std::size_t bodyBytes = heldSize_ + more.size();
  chooseFraming(done);
  completeHead(done, more);

  // The head, the held bytes and the first new ones go out in one write.
  const asio::const_buffer held(held_.get(), headRequest_ ? 0 : heldSize_);
  heldSize_ = 0;
  if (framing_ == Framing::None) return {asio::buffer(head_)};
  if (framing_ == Framing::Chunked && bodyBytes > 0) {
    firstChunk_ = chunkLine(bodyBytes);
    return {asio::buffer(head_), firstChunk_.buffer(), held, more, asio::buffer(kCrlf)};
  }
  return {asio::buffer(head_), held, more};
}

asio::awaitable<errors::Error> connWriter::commit(bool done, asio::const_buffer more) {
  const auto buffers = stageCommit(done, more);
  if (const auto ec = co_await conn_.write(buffers)) co_return fail(ec);
  co_return errors::Error();
}

asio::awaitable<bool> connWriter::finish() {
  if (!committed_) {
    // Aborted before anything was decided: there is nothing to frame.
    if (aborted_ && status_ == 0) co_return false;
    if (status_ == 0) SetStatus(200);
    // Read the rest of the request first, so that the head can say
    // whether the connection stays open.
    // A request without a body (most) has nothing to read: no coroutine.
    if (!aborted_ && keepAlive_ && body_) {
      const bool drained = co_await body_->drain(kMaxPostHandlerDrain);
      if (!drained) keepAlive_ = false;
    }
    // Written here rather than by commit: most answers end here, and the
    // socket takes them at once, without a coroutine.
    const auto buffers = stageCommit(!aborted_, asio::const_buffer());
    auto started = conn_.startWrite(buffers);
    if (!started.done) started.ec = co_await conn_.finishWrite(buffers, started);
    if (started.ec) {
      fail(started.ec);
      co_return false;
    }
  }
  if (error_ || aborted_) co_return false;
  if (framing_ == Framing::Chunked) {
    if (const auto ec = co_await conn_.write(asio::buffer(kLastChunk))) {
      fail(ec);
      co_return false;
    }
  }
  if (framing_ == Framing::UntilClose) co_return false;
  // A body shorter than it said it was: only closing tells the client.
  if (framing_ == Framing::Length && written_ < static_cast<std::uint64_t>(declared_)) co_return false;
  if (!keepAlive_) co_return false;
  if (!body_) co_return true;
  co_return co_await body_->drain(kMaxPostHandlerDrain);
}

}  // namespace platform::http_server
