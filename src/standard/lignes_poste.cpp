/*
 * Reads the station's lines and switches one of them through a single endpoint, whose address is
 * cut out of the configured pairing address. Both page commands first prepare the request from the
 * configuration and the stored account, then run one HTTP exchange with a client from the pairing
 * module; the presence of a switch pair decides between a plain read and a POST. Failures, local
 * or remote, come back as sentences for the user, and a success yields the list of lines the reply
 * holds.
 */
#include "standard/lignes_poste.hpp"

#include "coeur/evenements.hpp"
#include "commun/json.hpp"
#include "commun/texte.hpp"
#include "standard/client_standard.hpp"

namespace quorlin::standard::lignes_poste {
namespace {

namespace json = commun::json;
namespace cs = client_standard;

struct ReponseLignes {
    std::vector<LignePoste> lignes;
};
inline constexpr auto champs(const ReponseLignes*) {
    return std::tuple{json::champ("lignes", &ReponseLignes::lignes).requis()};
}
inline constexpr json::OptionsRecord options_record(const ReponseLignes*) { return {.nom = "ReponseLignes"}; }

}  // namespace

commun::Resultat<RequeteLignes> preparer_requete_lignes(coeur::coeur::Coeur& coeur) {
    const std::string adresse(commun::texte::rogner(cs::configuration_standard().adresse_appairage));
    // This check also protects the cut below: the size of the suffix is subtracted from the size
    // of the address, which would wrap around on a shorter one.
    if (!adresse.ends_with(cs::CHEMIN_APPAIRAGE)) return commun::erreur(std::string(INDISPONIBLE));
    auto compte = coeur.coffre ? coffre::comptes::lire_compte_standard(*coeur.coffre) : std::nullopt;
    if (!compte) return commun::erreur(std::string(NON_RELIE));
    return RequeteLignes{adresse.substr(0, adresse.size() - cs::CHEMIN_APPAIRAGE.size()) + "/postes/lignes",
                         std::move(*compte)};
}

commun::Resultat<std::vector<LignePoste>> interroger_lignes_poste(const RequeteLignes& requete,
                                                                  const commun::http::Client& client,
                                                                  std::optional<std::pair<std::string, bool>> bascule) {
    commun::http::Requete envoi;
    envoi.url = requete.adresse;
    envoi.entetes.ajouter("authorization", coeur::acces_standard::composer_autorisation(requete.compte));
    // Without a pair the request keeps its default method and has no body, which makes it a read;
    // with one, the POST carries the establishment and its wanted state.
    if (bascule) {
        envoi.methode = "POST";
        envoi.entetes.ajouter("content-type", "application/json");
        json::Valeur corps = json::Valeur::object();
        corps["active"] = bascule->second;
        corps["etablissement"] = bascule->first;
        envoi.corps_texte(json::ecrire(corps));
    }
    auto reponse = client.executer(std::move(envoi));
    // No reply at all is worded as a 503, which has no case of its own in message_statut_lignes
    // and so gets the default sentence.
    if (!reponse) return commun::erreur(message_statut_lignes(503));
    if (reponse->statut < 200 || reponse->statut > 299) return commun::erreur(message_statut_lignes(reponse->statut));
    auto lu = json::lire<ReponseLignes>(cs::decoder_utf8_remplace(reponse->texte()));
    if (!lu) return commun::erreur(std::string(ILLISIBLE));
    return std::move(lu->lignes);
}

std::string message_statut_lignes(std::uint16_t statut) {
    switch (statut) {
        case 401: return std::string(cs::POSTE_INCONNU);
        case 404: return "Cette agence n'est pas une ligne de ce poste.";
        case 409: return "Ce poste est déclaré par le cabinet : ses lignes se règlent dans la console.";
        case 429: return "Trop d'essais : réessayez dans une minute.";
        default: return "Le standard ne répond pas : votre choix n'est pas enregistré, réessayez.";
    }
}

commun::Resultat<std::vector<LignePoste>> lignes_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    auto requete = preparer_requete_lignes(*coeur);
    if (!requete) return commun::erreur(std::move(requete).erreur());
    return interroger_lignes_poste(*requete, *appairage::creer_client_appairage(), std::nullopt);
}

commun::Resultat<std::vector<LignePoste>> basculer_ligne_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                                               std::string etablissement, bool active) {
    auto requete = preparer_requete_lignes(*coeur);
    if (!requete) return commun::erreur(std::move(requete).erreur());
    auto lignes = interroger_lignes_poste(*requete, *appairage::creer_client_appairage(),
                                          std::pair{std::move(etablissement), active});
    // The result of the re-read is dropped on purpose: the switch has already been accepted, so a
    // directory that cannot be read must not turn it into an error.
    if (lignes) (void)coeur::evenements::relire_annuaire_standard(coeur);
    return lignes;
}

}  // namespace quorlin::standard::lignes_poste
