// The API key file: a PEM file holding an RSA private key, turned into the
// API key string that every later step works from.
#pragma once

#include <string>

#include "platform/errors/errors.hpp"

namespace tap {

// Reads the file at `filePath` whole and returns the standard Base64 text
// (padded, one line) of the PKCS#1 DER of the RSA private key in its first
// well-formed PEM block. The key is encoded again from its numbers, so the
// result does not depend on the file's layout and wrong stored CRT values are
// corrected. Errors: the file system's ("open <path>: no such file or
// directory"), "no PEM data found in <path>", or the key parser's text as it
// stands. Logs nothing.
platform::errors::Result<std::string> ExtractKeyStringFromPem(const std::string& filePath);

}  // namespace tap
