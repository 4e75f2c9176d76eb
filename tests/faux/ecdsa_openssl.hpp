#pragma once
// A device-key signature checked the way the account service checks it, with OpenSSL alone: the
// DER ECDSA-Sig-Value over SHA-256 of the message, against a DER SubjectPublicKeyInfo. Shared by
// the fake account service and the tests, never the program's own code.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorlin::faux {

inline bool verifier_ecdsa_sha256(const std::vector<unsigned char>& spki, std::string_view message,
                                  const std::vector<unsigned char>& signature) {
    const unsigned char* p = spki.data();
    EVP_PKEY* cle = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    if (cle == nullptr) return false;
    EVP_MD_CTX* contexte = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(contexte, nullptr, EVP_sha256(), nullptr, cle) == 1 &&
                    EVP_DigestVerify(contexte, signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(contexte);
    EVP_PKEY_free(cle);
    return ok;
}

}  // namespace quorlin::faux
