// On macOS the trusted roots live in the system keychains, reached through
// the Security framework.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "appUtils/system_roots.hpp"

namespace appUtils {

// Copies each anchor into the pool by way of its DER form. Only a failure to get the list gives
// false; a certificate that cannot be exported or parsed is skipped.
bool addSystemRoots(X509_STORE* pool) {
  CFArrayRef anchors = nullptr;
  if (SecTrustCopyAnchorCertificates(&anchors) != errSecSuccess || anchors == nullptr) return false;
  const CFIndex count = CFArrayGetCount(anchors);
  for (CFIndex i = 0; i < count; ++i) {
    // Borrowed from the array, so it is not released here, unlike the DER copy.
    auto cert = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(anchors, i)));
    CFDataRef der = SecCertificateCopyData(cert);
    if (der == nullptr) continue;
    const unsigned char* bytes = CFDataGetBytePtr(der);
    if (X509* x = d2i_X509(nullptr, &bytes, CFDataGetLength(der))) {
      // The pool takes its own reference, so ours is dropped right after.
      X509_STORE_add_cert(pool, x);
      X509_free(x);
    }
    CFRelease(der);
  }
  CFRelease(anchors);
  ERR_clear_error();
  return true;
}

}  // namespace appUtils
