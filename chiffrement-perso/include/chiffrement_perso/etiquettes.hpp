#pragma once
// The labels that start every text the library signs, keys with HMAC, hashes as a commitment or
// uses as associated data: one per purpose, so that a signature or MAC made for one purpose can
// never be taken for another. Every device of the system uses these exact bytes.

#include <initializer_list>
#include <string_view>

#include "mls/octets.hpp"

namespace quorlin::perso::etiquettes {

inline constexpr std::string_view ATTESTATION = "e2e-perso-attestation-v1";
inline constexpr std::string_view ANNULATION = "e2e-perso-annulation-v1";
inline constexpr std::string_view LIAISON_CLE = "e2e-perso-liaison-cle-v1";
inline constexpr std::string_view LIAISON = "e2e-perso-liaison-v1";
inline constexpr std::string_view TRANSPORT_CLE_MAITRE = "e2e-perso-transport-cle-maitre-v1";
inline constexpr std::string_view ENGAGEMENT = "e2e-perso-engagement-v1";
inline constexpr std::string_view AAD = "e2e-perso-aad-v1";
inline constexpr std::string_view FRANKING = "e2e-perso-franking-v1";
inline constexpr std::string_view CLE_APPEL = "o5r-yqtpt-rkhmp-y9";

static_assert(ATTESTATION.size() == 24 && ANNULATION.size() == 23 && LIAISON_CLE.size() == 24 &&
              LIAISON.size() == 20 && TRANSPORT_CLE_MAITRE.size() == 33 &&
              ENGAGEMENT.size() == 23 && AAD.size() == 16 && FRANKING.size() == 21 &&
              CLE_APPEL.size() == 18);

// Parts of a labelled text are separated by 0x00: a part holding one would let two different
// lists of parts give the same text, so such parts are refused before one is built.
inline bool sans_nul(std::initializer_list<std::string_view> parties) {
    for (std::string_view partie : parties)
        if (partie.find('\0') != std::string_view::npos) return false;
    return true;
}

// The label, then each part preceded by one 0x00 byte; nothing after the last part.
inline mls::Octets texte_etiquete(std::string_view etiquette,
                                  std::initializer_list<std::string_view> parties) {
    mls::Octets texte(etiquette.begin(), etiquette.end());
    for (std::string_view partie : parties) {
        texte.push_back(0);
        texte.insert(texte.end(), partie.begin(), partie.end());
    }
    return texte;
}

}  // namespace quorlin::perso::etiquettes
