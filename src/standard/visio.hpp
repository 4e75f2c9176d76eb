#pragma once
// Video calls between colleagues, through the switchboard relay ("/postes/visio/…"). The relay
// keeps the calls and their states; the station watches the calls offered to it (a long-poll
// task that runs for the life of the process), offers them to the page, answers "occupe" by
// itself while the user is on the phone, writes the ones that went unanswered to the history as
// missed, rings for them with the native ringer, and sends the user's gestures. The page's
// commands (place a call, watch one, act on one, open a room with a client) and the hang-up when
// the room's window closes or the program exits are here too; the window itself is the command
// layer's.

#include "coeur/coeur.hpp"
#include "commun/http.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "standard/client_standard.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::commun::taches {
class Annulation;
}

namespace quorlin::standard::visio {

using client_standard::ErreurStandard;
using client_standard::LienPoste;
using coeur::coeur::ParticipantVisio;
using coeur::coeur::VisioEntrante;
using commun::json::champ;
using commun::json::Valeur;

inline constexpr std::string_view CHEMIN_ENTRANTS = "/postes/visio/entrants";
inline constexpr std::string_view CHEMIN_APPELS = "/postes/visio/appels";
inline constexpr std::string_view CHEMIN_CLIENT = "/postes/visio/client";

inline constexpr std::string_view APPEL_INCONNU = "Appel vidéo inconnu.";
inline constexpr std::string_view REPONSE_ILLISIBLE = "Réponse du standard illisible.";
inline constexpr std::string_view VISIO_HORS_SERVICE = "La visio n'est pas encore en service sur le standard.";
inline constexpr std::string_view NUMERO_ILLISIBLE = "Numéro illisible.";
inline constexpr std::string_view CANAL_INCONNU = "Canal inconnu.";
inline constexpr std::string_view COLLEGUE_INCONNU = "Collègue inconnu.";
inline constexpr std::string_view TERMINER_APPEL = "Terminez d'abord l'appel en cours.";
inline constexpr std::string_view LIEN_CLIENT_INVALIDE = "Le standard n'a pas rendu de lien de visio valable.";
inline constexpr std::string_view TITRE_APPEL_VIDEO = "Appel vidéo";
inline constexpr std::string_view UN_COLLEGUE = "Un collègue";

// The longest hold asked of the relay.
inline constexpr std::uint8_t ATTENTE_MAX = 25;
// The bound of the hang-up when the room's window closes and at exit.
inline constexpr auto DELAI_RACCROCHER = std::chrono::milliseconds(1'500);

// The eight states, compared exactly; only "sonne" and "accepte" are live.
inline constexpr std::string_view ETATS[] = {"sonne",  "accepte",      "refuse",  "manque",
                                             "annule", "indisponible", "occupe", "termine"};
inline constexpr std::string_view GESTES[] = {"accepter", "refuser", "occupe", "annuler", "raccrocher"};

// A video call as the relay reports it; written to the page with every member, null when absent.
struct AppelVisio {
    std::string appel;
    std::string etat;
    std::optional<std::string> role;
    std::optional<ParticipantVisio> de;
    std::optional<ParticipantVisio> vers;
    std::optional<std::string> lien;
    std::optional<std::string> expire;
    bool operator==(const AppelVisio&) const = default;
};
inline constexpr auto champs(const AppelVisio*) {
    using R = AppelVisio;
    return std::tuple{champ("appel", &R::appel), champ("etat", &R::etat),   champ("role", &R::role),
                      champ("de", &R::de),       champ("vers", &R::vers),   champ("lien", &R::lien),
                      champ("expire", &R::expire)};
}
inline constexpr commun::json::OptionsRecord options_record(const AppelVisio*) {
    return {.nom = "AppelVisio"};
}

// ---- Readers and checks (pure) ----

// 6 to 64 bytes of ASCII letters, digits, "-" and "_".
bool identifiant_visio_valide(std::string_view texte);
bool geste_valide(std::string_view geste);
bool visio_terminee(std::string_view etat);
// The member's string trimmed, its first 120 characters; none when absent, empty or not a string.
std::optional<std::string> lire_texte_visio(const Valeur& valeur, std::string_view cle);
std::optional<ParticipantVisio> lire_participant_visio(const Valeur* valeur);
std::optional<VisioEntrante> lire_visio_entrante(const Valeur& valeur);
// `connu`: the id the request was about, when there is one.
std::optional<AppelVisio> lire_appel_visio(std::string_view corps, const std::optional<std::string>& connu);
// The room link normalised: https, no user information, no query, path "/v/" and 32 characters
// of letters, digits, "-" and "_", a fragment absent, "auto", "auto-audio" or one carrying a key.
std::optional<std::string> valider_lien_visio(std::string_view texte);
// The room's end-to-end key of a fragment ("e2e=" and 43 URL-safe characters, after an optional
// "auto" or "auto-audio" entry, and nothing after it).
std::optional<std::string> extraire_cle_lien_visio(std::string_view fragment);
// The directory identifier of a colleague's number ("sip:" addresses included); none for a phone
// number.
std::optional<std::string> extraire_identifiant_collegue(const std::optional<std::string>& texte);
ErreurStandard traduire_erreur_visio(std::uint16_t statut, std::string_view corps);
// A date of the switchboard as the history writes it: the RFC 3339 instant when it reads as one
// between 2000 and a day after `maintenant`, else `maintenant`.
std::string date_historique(const std::optional<std::string>& texte, commun::temps::Instant maintenant);

// ---- Requests ----

commun::Resultat<std::vector<VisioEntrante>, ErreurStandard> lister_visios_entrantes(
    const commun::http::Client& client, const LienPoste& lien, std::uint8_t attendre,
    commun::taches::Annulation* annulation = nullptr);
commun::Resultat<AppelVisio, ErreurStandard> envoyer_geste_visio(const commun::http::Client& client,
                                                                 const LienPoste& lien, std::string_view appel,
                                                                 std::string_view geste);

// ---- The watch ----

bool appel_telephonique_en_cours(coeur::coeur::Coeur& coeur);
std::vector<std::string> collegues_en_ligne(coeur::coeur::Coeur& coeur);

// Applies one fetched list: busy answers, the offer, missed lines, the page and the notification.
void traiter_visios_entrantes(coeur::coeur::Coeur& coeur, const LienPoste& lien, const std::vector<VisioEntrante>& liste);

struct EtatSurveillance {
    std::shared_ptr<commun::http::Client> client_long;
    std::chrono::seconds delai_erreur{5};
};
EtatSurveillance preparer_surveillance();
// One turn of the watch; answers the wait before the next one (the wait ends early on the wake-up
// signal).
std::chrono::milliseconds passe_visio(const std::shared_ptr<coeur::coeur::Coeur>& coeur, EtatSurveillance& etat);
void surveiller_visio(std::shared_ptr<coeur::coeur::Coeur> coeur);

// ---- The page and the ring ----

std::vector<VisioEntrante> copier_visios_entrantes(coeur::coeur::Coeur& coeur);
Valeur serialiser_visios_entrantes(const std::vector<VisioEntrante>& liste);
void publier_visios_entrantes(coeur::coeur::Coeur& coeur);

// ---- Commands ----

commun::Resultat<LienPoste, ErreurStandard> exiger_lien_poste(coeur::coeur::Coeur& coeur);
void oublier_visio_courante(coeur::coeur::Coeur& coeur, std::string_view id);
commun::Resultat<AppelVisio, ErreurStandard> executer_geste_visio(coeur::coeur::Coeur& coeur, std::string_view id,
                                                                  std::string_view geste);
commun::Resultat<AppelVisio, ErreurStandard> visio_appeler(coeur::coeur::Coeur& coeur, std::string_view cible,
                                                           const std::optional<std::string>& organisation);
commun::Resultat<AppelVisio, ErreurStandard> visio_etat(coeur::coeur::Coeur& coeur, std::string_view id,
                                                        std::optional<std::uint8_t> attendre,
                                                        const std::optional<std::string>& etat);
commun::Resultat<Valeur, ErreurStandard> visio_canaux(coeur::coeur::Coeur& coeur, std::string_view numero,
                                                      const std::optional<std::string>& organisation);
commun::Resultat<Valeur, ErreurStandard> visio_client(coeur::coeur::Coeur& coeur, std::string_view numero,
                                                      std::string_view canal,
                                                      const std::optional<std::string>& organisation);

// Hangs the station's video call up, giving up after `delai`; the hang-up runs on as a task.
void raccrocher_visio_en_cours(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::chrono::milliseconds delai);
// The same, waited for on the calling thread (the exit).
void raccrocher_visio_bloquant(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// A missed end-to-end encrypted call of the account: one history line per call id, notified.
void noter_appel_compte_manque(coeur::coeur::Coeur& coeur, std::string_view appel, const std::optional<std::string>& nom,
                               bool video, const std::optional<std::string>& depuis);

}  // namespace quorlin::standard::visio
