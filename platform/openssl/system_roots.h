#pragma once

#include <openssl/ssl.h>

// Where the system keeps the certificates it trusts differs between
// systems; this is the one thing about them that the TLS code (the same on
// every system) has to be told by the system's part of the platform layer.

namespace platform {

// Adds the certificate authorities that the system trusts to what context
// verifies servers against. False when the system's store cannot be read at
// all; the cause, where OpenSSL has one, is left in its error queue.
bool TrustSystemRoots(SSL_CTX* pContext);

}  // namespace platform
