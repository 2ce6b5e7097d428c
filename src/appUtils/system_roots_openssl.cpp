// Elsewhere than macOS the system's roots are OpenSSL's default certificate
// directory and bundle file (on Debian, /etc/ssl/certs and its
// ca-certificates.crt; SSL_CERT_DIR and SSL_CERT_FILE name others).
//
// They join the pool as verification asks for an issuer, not all at once:
// parsing the whole bundle costs some 35 ms and 1.7 MiB, on the way to the
// first proxied response. The directory's hashed names find an issuer's
// certificates without reading the others; the bundle is read, once, only
// when the directory did not have the issuer.
#include "appUtils/system_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace appUtils {

namespace {

struct bundleState {
  std::string path;
  std::once_flag loaded;
};

bundleState* stateOf(const X509_LOOKUP* lookup) {
  return static_cast<bundleState*>(X509_LOOKUP_get_method_data(lookup));
}

void freeState(X509_LOOKUP* lookup) { delete stateOf(lookup); }

// Loads the bundle into the pool the first time an issuer is missed, then
// looks the name up among everything the pool holds: a verification that
// missed the pool's certificates while another thread was loading the
// bundle finds them here.
int bundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  bundleState* state = stateOf(lookup);
  if (state == nullptr) return 0;
  std::call_once(state->loaded, [&] {
    X509_load_cert_crl_file(lookup, state->path.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
  });
  X509_STORE* pool = X509_LOOKUP_get_store(lookup);
  if (X509_STORE_lock(pool) != 1) return 0;
  X509* found = X509_OBJECT_get0_X509(X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(pool), type, name));
  // The pool keeps its own reference: the answer borrows it, as OpenSSL's
  // own lookups answer.
  const bool answered = found != nullptr && X509_OBJECT_set1_X509(ret, found) == 1;
  if (answered) X509_free(found);
  X509_STORE_unlock(pool);
  return answered ? 1 : 0;
}

X509_LOOKUP_METHOD* bundleOnMiss() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("system bundle, read on the first miss");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, bundleBySubject);
      X509_LOOKUP_meth_set_free(m, freeState);
    }
    return m;
  }();
  return method;
}

// As OpenSSL reads these variables itself: ignored when the process runs
// with privileges its caller does not have.
std::string configuredOr(const char* variable, const char* fallback) {
  const char* value = secure_getenv(variable);
  return value != nullptr ? value : fallback;
}

bool addBundleOnMiss(X509_STORE* pool) {
  X509_LOOKUP_METHOD* method = bundleOnMiss();
  if (method == nullptr) return false;
  auto* state = new bundleState{configuredOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()), {}};
  X509_LOOKUP* lookup = X509_STORE_add_lookup(pool, method);
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, state) != 1) {
    delete state;
    return false;
  }
  return true;
}

}  // namespace

bool addSystemRoots(X509_STORE* pool) {
  // The directory first: it finds an issuer without the bundle's cost.
  X509_LOOKUP* directory = X509_STORE_add_lookup(pool, X509_LOOKUP_hash_dir());
  const bool ok = directory != nullptr && X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT) == 1 &&
                  addBundleOnMiss(pool);
  ERR_clear_error();
  return ok;
}

}  // namespace appUtils
