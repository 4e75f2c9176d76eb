#pragma once
// The page's requests to the maker's account service and to the switchboard's version-2 station
// API, checked strictly before anything is sent: the space ("compte" or "poste"), the method, the
// path and the query. The native side adds the authorization itself (the account session's
// bearer token, or the station's switchboard credentials), keeps the service's verification reply
// for the session, and closes the session when the service refuses it. Two more fetches use the
// same session: an attachment, and the account's data export saved into Downloads.
//
// The bearer token goes to the configured account-service origin (or the maker's application
// origin for its own paths) and nowhere else: an address built for any other origin is refused
// before the request leaves.

#include "coeur/coeur.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::natif::services_natifs {
class ServicesNatifs;
}

namespace quorlin::securite::requetes_v2 {

using coeur::coeur::Coeur;
using coeur::coeur::InstantMonotone;

inline constexpr std::string_view DOMAINE_EDITEUR = "quorlin.re";
inline constexpr std::string_view ORIGINE_APPLICATION = "https://app.quorlin.re";

inline constexpr std::string_view NON_PREVUE = "Demande non prévue par l'application.";
inline constexpr std::string_view TROP_LOURD = "Contenu trop lourd pour être envoyé.";
inline constexpr std::string_view INTROUVABLE = "Service introuvable.";
inline constexpr std::string_view SANS_REPONSE = "Le service ne répond pas. Vérifiez la connexion.";
inline constexpr std::string_view ADRESSE_REFUSEE = "Adresse refusée.";

inline constexpr std::size_t CORPS_MAX = 1u << 20;
inline constexpr std::size_t PIECE_MAX = 100u << 20;
inline constexpr std::size_t EXPORT_MAX = 64u << 20;

// The account service's origin: the pairing origin stored in the core when the station was
// paired, else that of the built-in pairing address when it is https.
std::optional<std::string> lire_adresse_appairage(Coeur& coeur);
// The same for callers that hold no core (the end-to-end client): the core installed below, or
// the built-in address alone while none is.
std::optional<std::string> lire_adresse_appairage();
// The program's core, installed once it exists; a core gone counts as none.
void installer_coeur_compte(std::weak_ptr<Coeur> coeur);

// Whether the host is the maker's domain or one of its sub-domains.
bool hote_editeur(std::string_view hote);

// A 401 body that only refuses a code (its error field begins "CODE_"): the session stays.
bool est_refus_de_code(std::string_view corps);

using Paires = std::vector<std::pair<std::string, std::string>>;

// {"statut", "corps"}: every HTTP status is an answer; refusals and transport failures are errors.
commun::Resultat<commun::json::Valeur> v2_requete(Coeur& coeur, std::string_view espace, std::string_view methode,
                                                  std::string_view chemin, const Paires& requete,
                                                  const std::optional<commun::json::Valeur>& corps);

// {"donnees" (base64), "mime"}.
commun::Resultat<commun::json::Valeur> v2_lire_piece(Coeur& coeur, std::string_view url,
                                                     std::optional<std::string_view> espace);

// {"nom", "emplacement"} of the export saved into Downloads; `date` is the local date
// ("%Y-%m-%d") of the file's name.
commun::Resultat<commun::json::Valeur> v2_telecharger_export(Coeur& coeur, natif::services_natifs::ServicesNatifs& services,
                                                             std::string_view chemin, std::string_view date);

}  // namespace quorlin::securite::requetes_v2
