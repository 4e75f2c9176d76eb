/*
 * Turns the page's requests about the station into calls on the switchboard and office modules.
 * Each command first obtains the core through `le_coeur` and ends with that error if there is
 * none, then reads its arguments and passes them on with the core. The answer takes one of three
 * shapes: a value, null when only success matters, or a switchboard response put in the page's
 * form by `reponse_ou_refus`. No state is kept here, and the rules on the arguments' contents
 * belong to the modules called.
 */
#include "commandes/poste.hpp"

#include "commandes/outils.hpp"
#include "standard/api_poste.hpp"
#include "standard/appairage.hpp"
#include "standard/lignes_poste.hpp"
#include "standard/occupant.hpp"
#include "standard/presence.hpp"
#include "velmorand/notes.hpp"
#include "velmorand/poste.hpp"

namespace quorlin::commandes::poste {
namespace {

using outils::le_coeur;
using outils::nul_ou_refus;
using outils::valeur_ou_refus;

// Used by the commands that relay a switchboard request. A failed `Resultat` becomes the command's
// error, its text moved rather than copied; a response goes through `reponse_page`, which decides
// what the page receives.
ResultatCommande reponse_ou_refus(commun::Resultat<standard::api_poste::ReponseApi> reponse) {
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    return standard::api_poste::reponse_page(*reponse);
}

using Texte = std::optional<std::string>;

}  // namespace

ResultatCommande appairer_poste(ContexteCommande& contexte, const Arguments& arguments) {
    // `le_coeur` gives a `Resultat` around a shared pointer, so `*coeur` below is that pointer.
    // The local keeps the core alive until the command returns. The same opening serves the other
    // commands here.
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    const auto code = arguments.lire<std::string>("code");
    const auto nom = arguments.lire<std::optional<std::string>>("nom");
    // The view borrows the text held by `nom`, which is why the name is kept in a local that
    // outlives the call. An absent name stays absent instead of becoming an empty text.
    return valeur_ou_refus(standard::appairage::appairer_poste(
        *coeur, code, nom ? std::optional<std::string_view>(*nom) : std::nullopt));
}

ResultatCommande lignes_poste(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return valeur_ou_refus(standard::lignes_poste::lignes_poste(*coeur));
}

ResultatCommande basculer_ligne_poste(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return valeur_ou_refus(standard::lignes_poste::basculer_ligne_poste(
        *coeur, arguments.lire<std::string>("etablissement"), arguments.lire<bool>("active")));
}

ResultatCommande relire_presence(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The page gets null on success: the presence read again does not come back through this
    // answer.
    return nul_ou_refus(standard::presence::actualiser_presence(*coeur));
}

ResultatCommande regler_statut(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The note and `jusqua` may each be missing, and a missing one is passed as absent, not as an
    // empty text.
    return nul_ou_refus(standard::presence::appliquer_statut_poste(
        *coeur, arguments.lire<std::string>("statut"), arguments.lire<std::optional<std::string>>("note"),
        arguments.lire<std::optional<std::string>>("jusqua")));
}

ResultatCommande regler_presence(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Same path as `regler_statut` with neither note nor `jusqua`; the status is read under the
    // key "etat" here, where `regler_statut` reads "statut".
    return nul_ou_refus(
        standard::presence::appliquer_statut_poste(*coeur, arguments.lire<std::string>("etat"), std::nullopt, std::nullopt));
}

ResultatCommande occupants(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The list is read again on each call, then shaped by `occupants_page`, so the error has to be
    // handled here before the result is dereferenced.
    auto lus = standard::occupant::relire_occupants(*coeur);
    if (!lus) return commun::erreur(std::move(lus).erreur());
    return standard::occupant::occupants_page(*lus);
}

ResultatCommande identifier_occupant(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return valeur_ou_refus(standard::occupant::identifier_occupant(*coeur, arguments.lire<std::string>("membre"),
                                                                arguments.lire<std::string>("code")));
}

ResultatCommande changer_occupant(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(standard::occupant::changer_occupant(*coeur));
}

ResultatCommande api_poste(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // A missing "requete" becomes an empty list, while a missing "corps" stays absent, so the
    // callee can tell no body from an empty one. C++ does not fix the order in which these
    // arguments are read, so no read may depend on another.
    return reponse_ou_refus(standard::api_poste::api_poste(
        *coeur, arguments.lire<std::string>("methode"), arguments.lire<std::string>("chemin"),
        arguments.lire<std::optional<std::vector<std::vector<std::string>>>>("requete").value_or(
            std::vector<std::vector<std::string>>{}),
        arguments.lire<std::optional<commun::json::Valeur>>("corps")));
}

ResultatCommande fiche_appelant(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Differs from `client_appelant` only by the path, which is fixed here and not chosen by the
    // page. All three texts are optional, and which of them must be present is left to the callee.
    return reponse_ou_refus(standard::api_poste::consulter_appel_standard(
        *coeur, "/postes/fiche", arguments.lire<Texte>("id"), arguments.lire<Texte>("historique"),
        arguments.lire<Texte>("organisation")));
}

ResultatCommande client_appelant(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return reponse_ou_refus(standard::api_poste::consulter_appel_standard(
        *coeur, "/postes/client", arguments.lire<Texte>("id"), arguments.lire<Texte>("historique"),
        arguments.lire<Texte>("organisation")));
}

ResultatCommande repondre_client(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Takes the same three optional texts as the two lookups above, plus an optional JSON body for
    // the reply.
    return reponse_ou_refus(standard::api_poste::repondre_client(
        *coeur, arguments.lire<Texte>("id"), arguments.lire<Texte>("historique"), arguments.lire<Texte>("organisation"),
        arguments.lire<std::optional<commun::json::Valeur>>("corps")));
}

ResultatCommande conference_ajouter(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return reponse_ou_refus(standard::api_poste::conference_ajouter(*coeur, arguments.lire<std::string>("id"),
                                                                 arguments.lire<std::string>("cible")));
}

ResultatCommande conference_annuler(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return reponse_ou_refus(standard::api_poste::conference_annuler(*coeur));
}

ResultatCommande parquer(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Read as eight bits, so no place above 255 can get through, then widened to the type
    // `parquer` takes: 7 stays 7. With no place given, nullopt is passed rather than 0, which
    // would look like a chosen place.
    const auto place = arguments.lire<std::optional<std::uint8_t>>("place");
    return reponse_ou_refus(standard::api_poste::parquer(
        *coeur, arguments.lire<std::string>("id"), place ? std::optional<std::uint64_t>(*place) : std::nullopt));
}

ResultatCommande parcage(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return reponse_ou_refus(standard::api_poste::parcage(*coeur));
}

ResultatCommande reprendre_place(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Unlike in `parquer`, the place is required, since it says which call to take back. The
    // result is returned as a plain value, without going through `reponse_page`.
    return valeur_ou_refus(standard::api_poste::reprendre_appel_parque(*coeur, arguments.lire<std::uint8_t>("place"),
                                                                    arguments.lire<Texte>("etablissement"),
                                                                    arguments.lire<Texte>("nom")));
}

ResultatCommande appairer(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto appaire = velmorand::poste::appairer_velmorand(*coeur, arguments.lire<std::string>("domaine"),
                                                        arguments.lire<std::string>("code"));
    // Only failure is looked at: what a successful pairing returns is dropped, and the page
    // receives null. `appairer_poste`, by contrast, hands its result to the page.
    if (!appaire) return commun::erreur(std::move(appaire).erreur());
    return commun::json::Valeur(nullptr);
}

ResultatCommande envoyer_note(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Both the call's id and the text are required, and the value returned by the notes module is
    // passed to the page.
    return valeur_ou_refus(velmorand::notes::envoyer_note(*coeur, arguments.lire<std::string>("id"),
                                                          arguments.lire<std::string>("texte")));
}

}  // namespace quorlin::commandes::poste
