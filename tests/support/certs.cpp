/*
 * Builds three P-256 keys, two self-signed CA certificates and a server certificate for localhost
 * signed by the first CA, then writes them as PEM files into the given folder. NewKey and
 * NewCertificate give owning pointers that free everything on any early return, and WritePem
 * stores a certificate, a key or both in one file. Any failure sets strError from OpenSSL's error
 * queue, while the file paths are always filled in.
 */
#include "tests/support/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>
#include <vector>

// Made with OpenSSL's library rather than its program, which a Windows
// machine (or Wine) does not have: the tests of both builds make the same
// certificates.

namespace {

// Deleters that let unique_ptr free OpenSSL keys and certificates on every return path.
struct CKeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CX509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using CKey = std::unique_ptr<EVP_PKEY, CKeyFree>;
using CCertificate = std::unique_ptr<X509, CX509Free>;

// Takes only the oldest queued error and then clears the queue, so a later call does not report a
// stale cause. With an empty queue the text ends at "failed: ".
std::string OpenSslCause(const std::string& strWhat) {
    const unsigned long nError = ERR_get_error();
    ERR_clear_error();
    char szText[256] = "";
    if (nError != 0) {
        ERR_error_string_n(nError, szText, sizeof(szText));
    }
    return strWhat + " failed: " + szText;
}

// A P-256 key, as the tests' servers and CAs have always had.
CKey NewKey() { return CKey(EVP_EC_gen("P-256")); }

// A certificate for strName with key, signed by the issuer (itself when
// pIssuer is null), valid from an hour ago for two days, with the
// extensions given as OpenSSL's configuration lines ("name", "value").
CCertificate NewCertificate(EVP_PKEY* pKey, const std::string& strName, X509* pIssuer,
                            EVP_PKEY* pIssuerKey, long nSerial,
                            const std::vector<std::pair<int, std::string>>& vecExtensions) {
    // Each failure returns null; the unique_ptr frees the partly built certificate.
    CCertificate pCertificate(X509_new());
    X509* pX509 = pCertificate.get();
    // Version 2 is zero-based and means X.509 v3, which extensions need. Validity runs from -3600
    // to +172800 seconds around now.
    if (pX509 == nullptr || X509_set_version(pX509, 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(pX509), nSerial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(pX509), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(pX509), 2L * 24 * 3600) == nullptr ||
        X509_set_pubkey(pX509, pKey) != 1) {
        return nullptr;
    }
    X509_NAME* pName = X509_get_subject_name(pX509);
    if (X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(strName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(pX509, pIssuer != nullptr ? X509_get_subject_name(pIssuer) : pName) !=
            1) {
        return nullptr;
    }
    X509V3_CTX context;
    // The issuer is set as context so "keyid:always" can copy the issuer's subject key identifier;
    // for a CA it points at itself.
    X509V3_set_ctx(&context, pIssuer != nullptr ? pIssuer : pX509, pX509, nullptr, nullptr, 0);
    for (const auto& [nNid, strValue] : vecExtensions) {
        X509_EXTENSION* pExtension = X509V3_EXT_conf_nid(nullptr, &context, nNid, strValue.c_str());
        if (pExtension == nullptr) {
            return nullptr;
        }
        // X509_add_ext stores a copy, so the extension is freed whether or not adding worked.
        const int nAdded = X509_add_ext(pX509, pExtension, -1);
        X509_EXTENSION_free(pExtension);
        if (nAdded != 1) {
            return nullptr;
        }
    }
    // Signs with the issuer's key, or with its own when self-signed; X509_sign returns the
    // signature length, so zero or less is failure.
    if (X509_sign(pX509, pIssuerKey != nullptr ? pIssuerKey : pKey, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return pCertificate;
}

bool WritePem(const std::string& strPath, X509* pCertificate, EVP_PKEY* pKey) {
    BIO* pBio = BIO_new_file(strPath.c_str(), "w");
    if (pBio == nullptr) {
        return false;
    }
    // A null certificate or key skips that part; giving both writes the certificate first, then
    // the key, in one file.
    const bool bWritten =
        (pCertificate == nullptr || PEM_write_bio_X509(pBio, pCertificate) == 1) &&
        (pKey == nullptr ||
         PEM_write_bio_PrivateKey(pBio, pKey, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    // The BIO is freed before the result is used, so the file is closed even after a failed write.
    return BIO_free(pBio) == 1 && bWritten;
}

}  // namespace

CTestCertificates MakeTestCertificates(const std::string& strFolder) {
    CTestCertificates certs;
    const std::string strDir = strFolder + "/";
    certs.strCa = strDir + "ca.pem";
    certs.strOtherCa = strDir + "other-ca.pem";
    certs.strServerCert = strDir + "server.pem";
    certs.strServerKey = strDir + "server.key";
    certs.strServerBoth = strDir + "server-both.pem";

    const std::vector<std::pair<int, std::string>> vecCa = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,keyCertSign,cRLSign"},
        {NID_subject_key_identifier, "hash"},
    };
    const std::vector<std::pair<int, std::string>> vecServer = {
        {NID_basic_constraints, "CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
        {NID_authority_key_identifier, "keyid:always"},
    };
    CKey pCaKey = NewKey();
    CKey pOtherKey = NewKey();
    CKey pServerKey = NewKey();
    if (!pCaKey || !pOtherKey || !pServerKey) {
        certs.strError = OpenSslCause("making a key");
        return certs;
    }
    CCertificate pCa = NewCertificate(pCaKey.get(), "Tandrel test CA", nullptr, nullptr, 1, vecCa);
    CCertificate pOther = NewCertificate(pOtherKey.get(), "Another CA", nullptr, nullptr, 2, vecCa);
    // The server certificate is only attempted once the CA exists, since the CA signs it.
    CCertificate pServer = pCa ? NewCertificate(pServerKey.get(), "localhost", pCa.get(),
                                                pCaKey.get(), 3, vecServer)
                               : nullptr;
    if (!pCa || !pOther || !pServer) {
        certs.strError = OpenSslCause("making a certificate");
        return certs;
    }
    // Writing stops at the first failure; files already written stay on disk.
    if (!WritePem(certs.strCa, pCa.get(), nullptr) ||
        !WritePem(certs.strOtherCa, pOther.get(), nullptr) ||
        !WritePem(certs.strServerCert, pServer.get(), nullptr) ||
        !WritePem(certs.strServerKey, nullptr, pServerKey.get()) ||
        !WritePem(certs.strServerBoth, pServer.get(), pServerKey.get())) {
        certs.strError = OpenSslCause("writing the certificates in " + strFolder);
    }
    return certs;
}
