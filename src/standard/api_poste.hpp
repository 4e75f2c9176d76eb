#pragma once
// The guarded way the page reaches the switchboard's per-station data (history, notes, labels,
// search, SMS templates, recordings, voicemail, supervision, parked calls, transcriptions), the
// caller card and client commands, and the switchboard's conference and parking.
//
// Every request goes through one executor that accepts only a fixed list of method and path
// pairs. The path the page gives is percent-decoded and its dot segments removed before it is
// compared, and a path holding a backslash, an empty segment or a query of its own is refused, so
// no spelling of a path reaches another one; the request then carries the listed path itself,
// never the page's text. Query keys come from a fixed list and every value is form-encoded here.
// Calls are named to the relay by their engine call id, read from the call table, never by the
// page's call id. The relay's status and JSON body reach the page unchanged, as
// {"statut", "corps"}.

#include "coeur/coeur.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::standard::api_poste {

using commun::json::Valeur;
using Paires = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view DEMANDE_NON_PREVUE = "Demande non prévue par l'application.";
inline constexpr std::string_view TEXTE_TROP_LONG = "Texte trop long pour le standard.";
inline constexpr std::string_view APPEL_INCONNU = "Appel inconnu.";
inline constexpr std::string_view FICHE_INCONNUE = "Fiche inconnue.";
inline constexpr std::string_view HORS_STANDARD = "Cet appel ne passe pas par le standard du cabinet.";
inline constexpr std::string_view PLACE_HORS_BORNES = "Place : de 1 à 9.";
inline constexpr std::string_view PARTICIPANT_REFUSE =
    "Ce participant ne peut pas être ajouté (numéro ou poste attendu).";

// Largest request body, as compact JSON text.
inline constexpr std::size_t CORPS_MAX = 4096;

struct RequeteApi {
    std::string methode;  // "GET", "POST" or "DELETE"
    bool long_ = false;   // the relay client with the long time-out
    std::string chemin;
    Paires requete;  // pairs with an empty value are left out
    std::optional<Valeur> corps;
};

struct ReponseApi {
    std::uint16_t statut = 0;
    Valeur corps;  // null when the body is empty or not JSON
};

// The path as compared with the list: percent-decoded, dot segments removed. None for a path
// that does not begin with "/", holds a backslash, an empty segment, a control character, a "?"
// or "#", or a "%" not followed by two hexadecimal digits.
std::optional<std::string> normaliser_chemin(std::string_view chemin);

// The listed path `chemin` stands for with `methode`, or none.
std::optional<std::string_view> chemin_autorise(std::string_view methode, std::string_view chemin);

// Origin, path and "?" with the pairs whose value is not empty, each value form-encoded.
std::string composer_url_requete(std::string_view origine, std::string_view chemin, const Paires& paires);

// {"statut", "corps"} as JSON text.
std::string serialiser_reponse_standard(std::uint16_t statut, const Valeur& corps);
Valeur reponse_page(const ReponseApi& reponse);

// The one executor. Ends by ending an occupant session the relay refused meanwhile.
commun::Resultat<ReponseApi> requete_api_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur, RequeteApi requete);

// Main lock held: the engine call id of the call and its organisation; none when no call has
// that id or it has no engine call id yet.
std::optional<std::pair<std::string, std::optional<std::string>>> references_appel(
    const std::vector<coeur::appel::Appel>& appels, std::string_view id);

// The page's own requests: method GET or POST, a path that no dedicated command owns, accepted
// query keys, values of at most 256 characters without control characters.
commun::Resultat<ReponseApi> api_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& methode,
                                       const std::string& chemin, const std::vector<std::vector<std::string>>& requete,
                                       std::optional<Valeur> corps);

// The call or history entry a caller command is about, as query pairs.
commun::Resultat<Paires> identifier_appel(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                          const std::optional<std::string>& id,
                                          const std::optional<std::string>& historique,
                                          const std::optional<std::string>& organisation);

// The caller card ("/postes/fiche") or the client record ("/postes/client").
commun::Resultat<ReponseApi> consulter_appel_standard(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                                      std::string_view chemin, const std::optional<std::string>& id,
                                                      const std::optional<std::string>& historique,
                                                      const std::optional<std::string>& organisation);

// The channels to answer a client (without a body), or the sending of an answer.
commun::Resultat<ReponseApi> repondre_client(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                             const std::optional<std::string>& id,
                                             const std::optional<std::string>& historique,
                                             const std::optional<std::string>& organisation,
                                             std::optional<Valeur> corps);

// ----- Conference and parking ---------------------------------------------------------------------

// A conference target as sent: a number typed with spaces, dots, brackets or dashes keeps only
// its digits and "+"; 1 to 80 bytes of letters, digits and "_+.-#*", not a parking place
// ("parc-") nor the assistant ("nox-").
commun::Resultat<std::string> normaliser_cible_conference(std::string_view cible);

// The refusal for a call the switchboard does not carry; otherwise the engine call id to name
// when the station holds several switchboard calls (none to add with one). Takes the main lock.
commun::Resultat<std::optional<std::string>> verifier_appel_standard(coeur::coeur::Coeur& coeur, std::string_view id);

commun::Resultat<ReponseApi> conference_ajouter(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& id,
                                                const std::string& cible);
commun::Resultat<ReponseApi> conference_annuler(const std::shared_ptr<coeur::coeur::Coeur>& coeur);
commun::Resultat<ReponseApi> parquer(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& id,
                                     std::optional<std::uint64_t> place);
commun::Resultat<ReponseApi> parcage(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// Takes a parked call back: an outgoing call to "sip:parc-<place>@" the account's host, on the
// directory's line `etablissement` when it is one, named `nom` when it is a short clean text.
commun::Resultat<std::string> reprendre_appel_parque(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::uint64_t place,
                                                     const std::optional<std::string>& etablissement,
                                                     const std::optional<std::string>& nom);

}  // namespace quorlin::standard::api_poste
