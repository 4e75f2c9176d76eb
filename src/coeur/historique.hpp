#pragma once
// The call history: one line per call that reached the engine, newest first, kept in the core's
// state and, encrypted, in historique.qrp. The same JSON text is stored in the file and answered
// to the page.

#include "coeur/appel.hpp"
#include "commun/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quorlin::coeur::coeur {
struct FichierChiffre;
}

namespace quorlin::coeur::historique {

using appel::SensAppel;
using commun::json::champ;

enum class IssueAppel : std::uint8_t { Abouti, NonRepondu, Messagerie, Occupe };
inline constexpr auto noms(const IssueAppel*) {
    return std::array{"ABOUTI", "NON_REPONDU", "MESSAGERIE", "OCCUPE"};
}

enum class StatutEnregistrement : std::uint8_t { Aucun, EnAttente, Televerse, Erreur, Local };
inline constexpr auto noms(const StatutEnregistrement*) {
    return std::array{"aucun", "en_attente", "televerse", "erreur", "local"};
}

// The most lines the history keeps; the oldest go first.
inline constexpr std::size_t LIGNES_MAX = 2000;

struct LigneHistorique {
    std::optional<std::string> fiche;  // the caller card's link in the office service
    std::string id;
    SensAppel sens = SensAppel::Entrant;
    std::optional<std::string> numero;
    std::optional<std::string> nom;
    std::string debut;
    std::uint64_t dureeSecondes = 0;  // from answer to end, 0 when unanswered
    IssueAppel issue = IssueAppel::Abouti;
    bool manque = false;  // incoming, never answered, not refused
    bool vu = true;
    StatutEnregistrement enregistrement = StatutEnregistrement::Aucun;
    bool note = false;
    std::optional<std::string> agenceAppelee;
    std::optional<std::string> organisation;
    bool video = false;
    std::optional<std::string> appelService;
    // The party's SIP address when its user part is no phone number: what a call-back dials.
    std::optional<std::string> adresse;
    // Why an unanswered outgoing call failed: "inconnu", "occupé", "refusé" or "injoignable".
    std::optional<std::string> echec;
    bool operator==(const LigneHistorique&) const = default;
};
// Member order of the stored file and of the page's list. "numero" and "nom" are always written
// (null when absent); the card, the branch, the organisation, the reference, a false "video", the
// address and the failure are left out when absent (files without the last two read as before). Reading needs every member that is always written, except the two nullable ones.
inline constexpr auto champs(const LigneHistorique*) {
    using R = LigneHistorique;
    return std::tuple{champ("fiche", &R::fiche).omis_si_vide(),
                      champ("id", &R::id).requis(),
                      champ("sens", &R::sens).requis(),
                      champ("numero", &R::numero),
                      champ("nom", &R::nom),
                      champ("debut", &R::debut).requis(),
                      champ("dureeSecondes", &R::dureeSecondes).requis(),
                      champ("issue", &R::issue).requis(),
                      champ("manque", &R::manque).requis(),
                      champ("vu", &R::vu).requis(),
                      champ("enregistrement", &R::enregistrement).requis(),
                      champ("note", &R::note).requis(),
                      champ("agenceAppelee", &R::agenceAppelee).omis_si_vide(),
                      champ("organisation", &R::organisation).omis_si_vide(),
                      champ("video", &R::video).manquant(false).omis_si_vide(),
                      champ("appelService", &R::appelService).omis_si_vide(),
                      champ("adresse", &R::adresse).omis_si_vide(),
                      champ("echec", &R::echec).omis_si_vide()};
}
inline constexpr commun::json::OptionsRecord options_record(const LigneHistorique*) {
    return {.nom = "LigneHistorique"};
}

// The JSON array of the lines, in list order, without white space: the stored text and the
// page's list.
std::string serialiser_historique(const std::vector<LigneHistorique>& lignes);

// The lines of a stored text; a single bad line, a missing required member or a member of the
// wrong kind refuses the whole text.
commun::Resultat<std::vector<LigneHistorique>, commun::json::ErreurJson> lire_historique(std::string_view texte);

// Serialises, encrypts with the local key and replaces the file atomically; the error text of
// the first failing step. The list in memory is not touched.
std::optional<std::string> sauver_historique(const coeur::FichierChiffre& fichier,
                                             const std::vector<LigneHistorique>& lignes);

// The stored history at start, cut to LIGNES_MAX lines: empty when the file is missing or cannot be
// read; a file too long (construction::OCTETS_MAX_HISTORIQUE) or that does not decrypt or decode is
// moved aside as a ".illisible" copy and the history starts empty.
std::vector<LigneHistorique> charger_historique(const coeur::FichierChiffre& fichier);

// Keeps the newest LIGNES_MAX lines.
void borner_historique(std::vector<LigneHistorique>& lignes);

std::optional<SensAppel> lire_sens(std::string_view texte);
std::optional<IssueAppel> lire_issue(std::string_view texte);
std::optional<StatutEnregistrement> lire_statut_enregistrement(std::string_view texte);

}  // namespace quorlin::coeur::historique
