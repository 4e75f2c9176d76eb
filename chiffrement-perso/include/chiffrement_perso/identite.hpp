#pragma once
// Safety numbers and scannable verification codes: two users confirm each other's account master
// key by comparing 60 digits or by scanning a code, both drawn from a slow fingerprint of each
// party's account id and master public key.

#include <string>
#include <string_view>

#include "mls/octets.hpp"

namespace quorlin::perso::identite {

using mls::Octets;
using mls::Vue;

inline constexpr std::size_t TAILLE_EMPREINTE = 30;

struct ParticipantSecurite {
    std::string compteId;
    Octets cle;  // the raw master public key
};

// SHA-512 over 0x00 0x00, key, account id, then 5199 times over the previous digest and the key;
// the first 30 bytes. The repetitions make trying many keys for a matching number costly.
Octets calculer_empreinte_securite(std::string_view compte_id, Vue cle);
// Six groups of 5 bytes, each as its 40-bit big-endian value modulo 100000 on five digits.
std::string chiffres_empreinte(Vue empreinte);
// 60 digits in 12 groups of 5, the smaller half first, so both parties see the same text.
std::string calculer_numero_securite(const ParticipantSecurite& a, const ParticipantSecurite& b);
// base64url of 0x01, then the showing party's fingerprint, then the contact's (61 bytes).
std::string construire_code_verification(const ParticipantSecurite& moi,
                                         const ParticipantSecurite& contact);
// A code shown by the contact: true only for 61 bytes, version 1, the contact's fingerprint
// first and ours second.
bool verifier_code_scanne(std::string_view texte, const ParticipantSecurite& moi,
                          const ParticipantSecurite& contact);

}  // namespace quorlin::perso::identite
