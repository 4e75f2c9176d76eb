/*
 * Stores, erases and shows the personal SIP account, and passes changes of the switchboard account
 * to compte_standard. The page commands get the core from le_coeur, answer its error when there is
 * none, and then call the functions that do the work. A change to the personal account goes to the
 * vault first and stops there if that fails; the shared state follows under the core's lock, and
 * the supervisor is called once that lock is released. The page is shown a mask in place of a
 * password, so both store commands swap the mask for the stored password.
 */
#include "commandes/comptes.hpp"

#include "coeur/etat_interface.hpp"
#include "coeur/superviseur.hpp"
#include "commandes/outils.hpp"
#include "moteur/configuration.hpp"
#include "standard/compte_standard.hpp"

#include <system_error>

namespace quorlin::commandes::comptes {
namespace {

using coeur::coeur::Coeur;
namespace compte_standard = standard::compte_standard;
namespace json = commun::json;
using outils::le_coeur;
using outils::nul_ou_refus;

}  // namespace

commun::Resultat<void> enregistrer_compte_sip(const std::shared_ptr<Coeur>& coeur, coffre::comptes::CompteSip compte) {
    // A form sent back with its password untouched carries the mask. Without this swap the mask
    // itself would be validated and stored as the password. With no stored account the helper gets
    // an empty optional.
    if (compte.motDePasse == coffre::reglages::MASQUE_MOT_DE_PASSE) {
        const auto garde = coffre::comptes::lire_compte_sip(*coeur->coffre);
        compte.motDePasse = compte_standard::mot_de_passe_ou_garde(
            std::move(compte.motDePasse), garde ? std::optional(garde->motDePasse) : std::nullopt);
    }
    if (auto valide = compte_standard::valider_compte_sip(compte); !valide) return valide;
    // Nothing in memory has changed yet, so a refused write leaves the state and the supervisor as
    // they were.
    if (auto ecrit = coffre::comptes::ecrire_compte_sip(*coeur->coffre, compte); !ecrit) return ecrit;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        etat.compte_sip_configure = true;
        etat.compte_sip_identite = compte.utilisateur + "@" + compte.domaine;
        etat.compte_sip_serveur = compte.domaine;
        etat.domaine_sip = compte.domaine;
    }
    coeur::superviseur::lancer_superviseur(coeur);
    return {};
}

commun::Resultat<void> oublier_compte_sip(const std::shared_ptr<Coeur>& coeur) {
    if (auto efface = coeur->coffre->effacer(coffre::coffre::entrees::COMPTE_SIP); !efface) return efface;
    // Declared outside the locked block so that the engine taken out of the state outlives the
    // lock: it is detached under the lock and stopped after it.
    coeur::superviseur::MoteurRetire retire;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // A new supervisor starts below only for the switchboard account.
        retire = coeur::superviseur::retirer_moteur(etat);
        etat.compte_sip_configure = false;
        etat.compte_sip_identite.reset();
        etat.compte_sip_serveur.reset();
        etat.domaine_sip.reset();
        etat.inscription_etat = coeur::coeur::EtatInscription::NonConfigure;
        etat.inscription_detail.reset();
        etat.inscription_identite.reset();
    }
    coeur::superviseur::arreter_moteur_retire(coeur, std::move(retire), std::nullopt);
    // The engine may still be exiting and hold its files: what cannot go now goes with the next
    // start's rewrite.
    std::error_code ignore;
    // With an error_code, remove_all reports a file it cannot delete instead of throwing, so a
    // folder still in use does not fail the command.
    std::filesystem::remove_all(coeur->demarrage.dossier / std::string(moteur::configuration::DOSSIER_MOTEUR), ignore);
    coeur::etat_interface::publier_etat(*coeur);
    // Launched last: a new engine started before the folder was removed could lose its files.
    if (coffre::comptes::lire_compte_standard(*coeur->coffre)) coeur::superviseur::lancer_superviseur(coeur);
    return {};
}

std::optional<coffre::comptes::CompteSip> compte_sip_pour_la_page(coffre::coffre::Coffre& coffre) {
    auto compte = coffre::comptes::lire_compte_sip(coffre);
    if (!compte) return std::nullopt;
    // An empty password stays empty, so the form can tell a stored password from none.
    if (!compte->motDePasse.empty()) compte->motDePasse = std::string(coffre::reglages::MASQUE_MOT_DE_PASSE);
    return compte;
}

ResultatCommande lire_compte_sip(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    const auto compte = compte_sip_pour_la_page(*(*coeur)->coffre);
    if (!compte) return json::Valeur(nullptr);
    return json::valeur(*compte);
}

ResultatCommande enregistrer_compte_sip(ContexteCommande& contexte, const Arguments& arguments) {
    auto compte = arguments.lire<coffre::comptes::CompteSip>("compte");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(enregistrer_compte_sip(*coeur, std::move(compte)));
}

ResultatCommande oublier_compte_sip(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(oublier_compte_sip(*coeur));
}

ResultatCommande enregistrer_compte_standard(ContexteCommande& contexte, const Arguments& arguments) {
    auto compte = arguments.lire<coffre::comptes::CompteStandard>("compte");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The mask is resolved here as for the personal account; everything after that is left to
    // changer_compte_standard.
    if (compte.motDePasse == coffre::reglages::MASQUE_MOT_DE_PASSE) {
        const auto garde = coffre::comptes::lire_compte_standard(*(*coeur)->coffre);
        compte.motDePasse = compte_standard::mot_de_passe_ou_garde(
            std::move(compte.motDePasse), garde ? std::optional(garde->motDePasse) : std::nullopt);
    }
    return nul_ou_refus(compte_standard::changer_compte_standard(*coeur, std::move(compte)));
}

ResultatCommande oublier_compte_standard(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(compte_standard::oublier_compte_standard(*coeur));
}

}  // namespace quorlin::commandes::comptes
