// Finds where the first JSON value of a text ends while the text still
// arrives piece by piece, so that a reader can stop there instead of
// reading a body to its end. It validates as it goes but builds nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::json {

class FirstValueEnd {
 public:
  FirstValueEnd();
  ~FirstValueEnd();
  FirstValueEnd(const FirstValueEnd&) = delete;
  FirstValueEnd& operator=(const FirstValueEnd&) = delete;

  // Takes the next piece of the text; gives true once reading further
  // cannot change what ReadDocument makes of the text: the first value is
  // complete, or the text is no JSON. A value that ends with the text (a
  // bare number) is complete only at the end of the text.
  bool Feed(std::string_view piece);

 private:
  struct parser;
  std::unique_ptr<parser> parser_;
  std::string tail_;  // the last bytes fed, for escapes split between pieces
  bool settled_ = false;
  bool wholeText_ = false;
};

}  // namespace platform::json
