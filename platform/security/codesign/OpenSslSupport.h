// Owning handles for the OpenSSL objects of this layer, and the text of OpenSSL's last error.
// Internal to the code-signing layer.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ov::codesign::detail {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct X509StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509StoreCtxFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

using Bio = std::unique_ptr<BIO, BioFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using X509Store = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtx = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL's queued errors as one text (the last first), and the queue emptied.
inline std::string takeOpenSslErrors()
{
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("no detail") : text;
}

// Every certificate of a PEM text, in order; empty when there is none.
inline X509Stack readCertificates(BIO* pem)
{
    X509Stack stack(sk_X509_new_null());
    if (!stack)
        return stack;
    while (X509* certificate = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr)) {
        if (sk_X509_push(stack.get(), certificate) <= 0) {
            X509_free(certificate);
            break;
        }
    }
    ERR_clear_error();  // the end of the text reads as an error
    return stack;
}

}  // namespace ov::codesign::detail
