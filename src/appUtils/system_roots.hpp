// The operating system's trusted root certificates.
#pragma once

#include <openssl/x509_vfy.h>

namespace appUtils {

// Adds the system's trusted roots to `pool`; false when they cannot be
// obtained. The system's own set is never changed.
bool addSystemRoots(X509_STORE* pool);

}  // namespace appUtils
