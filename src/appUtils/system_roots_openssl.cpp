// Elsewhere than macOS the system's roots are OpenSSL's default certificate
// store (on Debian, /etc/ssl/certs).
#include "appUtils/system_roots.hpp"

#include <openssl/err.h>

namespace appUtils {

bool addSystemRoots(X509_STORE* pool) {
  const bool ok = X509_STORE_set_default_paths(pool) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace appUtils
