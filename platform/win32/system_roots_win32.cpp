#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/openssl/system_roots.h"

// OpenSSL built for Windows looks for a certificate folder that no Windows
// machine has; the authorities Windows trusts are in the system's "ROOT"
// store (the machine's and the user's, as certificate manager shows them),
// read here once per client context and handed to OpenSSL as they are.

namespace platform {

bool TrustSystemRoots(SSL_CTX* pContext) {
    HCERTSTORE hStore = CertOpenSystemStoreW(0, L"ROOT");
    if (hStore == nullptr) {
        return false;
    }
    X509_STORE* pTrusted = SSL_CTX_get_cert_store(pContext);
    const CERT_CONTEXT* pCertificate = nullptr;
    while ((pCertificate = CertEnumCertificatesInStore(hStore, pCertificate)) != nullptr) {
        const unsigned char* pEncoded = pCertificate->pbCertEncoded;
        X509* pX509 = d2i_X509(nullptr, &pEncoded, static_cast<long>(pCertificate->cbCertEncoded));
        // A certificate OpenSSL cannot read, or one the store holds twice,
        // costs only itself.
        if (pX509 != nullptr) {
            X509_STORE_add_cert(pTrusted, pX509);
            X509_free(pX509);
        }
    }
    ERR_clear_error();
    CertCloseStore(hStore, 0);
    return true;
}

}  // namespace platform
