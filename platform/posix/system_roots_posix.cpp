#include "platform/openssl/system_roots.h"

namespace platform {

// OpenSSL knows the distribution's store (its certificate folder and
// bundle, or SSL_CERT_FILE and SSL_CERT_DIR when set).
bool TrustSystemRoots(SSL_CTX* pContext) {
    return SSL_CTX_set_default_verify_paths(pContext) == 1;
}

}  // namespace platform
