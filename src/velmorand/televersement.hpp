#pragma once
// The recording-upload queue (the core keeps it in televersements.qrp) and the task that uploads the recordings
// the office consented to: opened at the service, sent in chunks from the offset the service
// reports (so an upload cut off resumes where the service stopped), finished, then the local file
// deleted or kept. The recording is read from its encrypted file piece by piece: its tag is
// checked in one pass first, then each chunk is decrypted as it is sent, so that no recording is
// ever held whole in memory.

#include "coeur/coeur.hpp"
#include "coeur/historique.hpp"
#include "commun/json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::velmorand::televersement {

using commun::json::champ;

inline constexpr std::uint64_t MORCEAU_MIN = 65'536;
inline constexpr std::uint64_t MORCEAU_MAX = 4'194'304;
inline constexpr std::uint32_t MORCEAUX_PAR_OUVERTURE = 10'000;
inline constexpr std::int64_t ATTENTE_PASSE_S = 30;
// Largest plain recording the service accepts (60 MiB): a larger one is never sent.
inline constexpr std::uint64_t TAILLE_MAX_ENREGISTREMENT = 62'914'560;
// An entry without consent is purged this long after its creation.
inline constexpr std::int64_t AGE_PURGE_S = 2'592'000;

// The service's answer to the opening of an upload.
struct OuvertureEnregistrement {
    std::optional<std::string> id;
    std::string statut;
    std::uint64_t recu = 0;
    std::optional<std::uint64_t> morceauMax;
    std::optional<bool> supprimerLocal;
    std::optional<bool> deja;
    bool operator==(const OuvertureEnregistrement&) const = default;
};
inline constexpr auto champs(const OuvertureEnregistrement*) {
    using R = OuvertureEnregistrement;
    return std::tuple{champ("id", &R::id),
                      champ("statut", &R::statut).manquant(std::string()),
                      champ("recu", &R::recu).manquant(std::uint64_t{0}),
                      champ("morceauMax", &R::morceauMax),
                      champ("supprimerLocal", &R::supprimerLocal),
                      champ("deja", &R::deja)};
}
inline constexpr commun::json::OptionsRecord options_record(const OuvertureEnregistrement*) {
    return {.nom = "OuvertureEnregistrement"};
}

// Sets the recording state of the call's history line (the caller holds the main lock); true
// when the line changed, its revision then raised.
bool marquer_enregistrement(coeur::coeur::EtatCoeur& etat, std::string_view appel,
                            coeur::historique::StatutEnregistrement statut);

// "morceauMax" brought between 64 KiB and 4 MiB; 4 MiB when not given.
std::uint64_t taille_morceau(std::optional<std::uint64_t> morceau_max);
// 5 × 2^min(n, 7) seconds, at least 30 and at most 600, after the n-th temporary failure.
std::int64_t delai_reessai(std::uint32_t tentatives);

// One pass: the due entries uploaded one after the other, then the purge; nothing when the
// station is not paired.
void passe_televersements(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// The uploader task: a pass at each wake-up of `signal_televersements`, and at least every 30 s.
void televerser_enregistrements(std::shared_ptr<coeur::coeur::Coeur> coeur);

}  // namespace quorlin::velmorand::televersement
