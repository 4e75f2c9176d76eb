/*
 * Computes SHA-512 through OpenSSL and Argon2id through libargon2, two independent functions with
 * no shared state; a failed digest throws, while a refused derivation comes back as an error
 * result for the caller to handle.
 */
#include "chiffrement_perso/primitives.hpp"

#include <memory>
#include <stdexcept>

#include <argon2.h>
#include <openssl/evp.h>

namespace quorlin::perso::primitives {

namespace {

[[noreturn]] void panne(const char* quoi) { throw std::runtime_error(quoi); }

}  // namespace

Octets sha512(Vue donnees) {
    // 64 bytes is the full SHA-512 output, so the size OpenSSL reports in `taille` needs no
    // reading.
    Octets empreinte(64);
    unsigned int taille = 0;
    if (!EVP_Digest(donnees.data(), donnees.size(), empreinte.data(), &taille, EVP_sha512(),
                    nullptr))
        panne("SHA-512");
    return empreinte;
}

commun::Resultat<Secret> argon2id(Vue mot_de_passe, Vue sel, Vue secret, Vue donnees_associees,
                          std::uint32_t memoire_kio, std::uint32_t passes,
                          std::uint32_t parallelisme, std::size_t longueur) {
    Secret sortie(longueur);
    // libargon2 takes mutable pointers but only reads the inputs.
    argon2_context contexte{};
    contexte.out = sortie.data();
    contexte.outlen = static_cast<std::uint32_t>(longueur);
    contexte.pwd = const_cast<std::uint8_t*>(mot_de_passe.data());
    contexte.pwdlen = static_cast<std::uint32_t>(mot_de_passe.size());
    contexte.salt = const_cast<std::uint8_t*>(sel.data());
    contexte.saltlen = static_cast<std::uint32_t>(sel.size());
    contexte.secret = const_cast<std::uint8_t*>(secret.data());
    contexte.secretlen = static_cast<std::uint32_t>(secret.size());
    contexte.ad = const_cast<std::uint8_t*>(donnees_associees.data());
    contexte.adlen = static_cast<std::uint32_t>(donnees_associees.size());
    contexte.t_cost = passes;
    contexte.m_cost = memoire_kio;
    // Lanes change the derived bytes, unlike threads: the same value must be given again to get
    // the same output.
    contexte.lanes = parallelisme;
    contexte.threads = 1;  // the library starts no thread of its own
    contexte.version = ARGON2_VERSION_13;
    // The default flags leave password and secret unwiped; the clearing flags would write through
    // the const_casts above.
    contexte.flags = ARGON2_DEFAULT_FLAGS;
    const int code = argon2_ctx(&contexte, Argon2_id);
    // Out-of-range costs or lengths end here: with 4 lanes, `memoire_kio` under 32 (8 per lane) is
    // refused.
    if (code != ARGON2_OK) return commun::erreur(argon2_error_message(code));
    return sortie;
}

}  // namespace quorlin::perso::primitives
