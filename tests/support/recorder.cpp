/*
 * Records a handler's response in memory instead of sending it, so none of the awaitables here
 * ever suspends.
 */
#include "recorder.hpp"

namespace test_support {

namespace errors = platform::errors;

boost::asio::awaitable<errors::Error> ResponseRecorder::WriteHeader(int statusCode) {
  co_return SetStatus(statusCode);
}

errors::Error ResponseRecorder::SetStatus(int statusCode) {
  // Only the first status counts, and it freezes the fields: changes made to `header_` later do
  // not reach `sent_`.
  if (code_ == 0 && !aborted_) {
    code_ = statusCode;
    sent_ = header_;
  }
  return errors::Error();
}

boost::asio::awaitable<errors::Result<std::size_t>> ResponseRecorder::Write(
    boost::asio::const_buffer data) {
  if (aborted_) co_return errors::New("http: response aborted");
  if (fail_) co_return fail_;
  if (code_ == 0) SetStatus(200);
  body_.append(static_cast<const char*>(data.data()), data.size());
  co_return data.size();
}

}  // namespace test_support
