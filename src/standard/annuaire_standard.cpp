/*
 * Keeps the station's copy of the switchboard directory up to date. relire_annuaire asks the relay
 * for it, conditionally when it can, and hands a new one to appliquer_annuaire, which writes the
 * cache file, replaces the copy in the core and publishes the state. When the STUN server changed
 * and no call is running, a background task runs changer_relais_media to pass it to the engine. A
 * 401 that is not about the occupant's session drops the directory from disk and memory. The
 * core's lock covers the state changes, not the network, the file or the engine.
 */
#include "standard/annuaire_standard.hpp"
#include "coffre/enregistrements.hpp"

#include "coeur/chiffrement.hpp"
#include "coeur/construction.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/inscription.hpp"
#include "coeur/poste.hpp"
#include "commun/journaliseur.hpp"
#include "moteur/commandes.hpp"
#include "standard/client_standard.hpp"
#include "standard/modeles/chiffre.hpp"
#include "standard/occupant.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace quorlin::standard::annuaire_standard {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::poste";

using namespace std::chrono_literals;
using standard::modeles::annuaire::AnnuaireGarde;
using standard::modeles::annuaire::AnnuairePostes;

// The engine answers or drops its link within its own delay; this only bounds a reply that
// cannot come.
constexpr auto ATTENTE_MOTEUR = 60s;

// The value is sent back in a request header, where a CR or LF would end the line. An unsuitable
// tag costs a full read, since the request then goes without a condition.
bool etag_envoyable(std::string_view etag) {
    return !etag.empty() && std::ranges::all_of(etag, [](char c) {
        const auto octet = static_cast<unsigned char>(c);
        return octet < 0x80 && c != '\r' && c != '\n';
    });
}

std::filesystem::path fichier_annuaire(const coeur::coeur::Coeur& coeur) {
    return coeur.demarrage.dossier / std::string(coeur::construction::FICHIER_ANNUAIRE);
}

// Clears the directory's fields and leaves the rest of the station link in place. The file goes
// too, so that no revoked copy stays on disk.
void oublier_annuaire_revoque(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    commun::journaliseur::journal_avert(CIBLE, "annuaire du standard : poste révoqué");
    std::error_code ignore;
    std::filesystem::remove(fichier_annuaire(*coeur), ignore);
    {
        std::lock_guard verrou(coeur->verrou);
        auto& lien = coeur->etat.lien;
        lien.annuaire.reset();
        lien.annuaire_version.clear();
        lien.annuaire_etag.reset();
        lien.annuaire_schema = 0;
        // The outgoing line named when dialling came from the directory; the other tables follow
        // at the next recalculation.
        coeur->etat.ligne_appel.reset();
    }
    coeur::etat_interface::publier_etat(*coeur);
}

}  // namespace

bool relire_annuaire(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return false;
    std::optional<std::string> etag;
    {
        std::lock_guard verrou(coeur->verrou);
        const auto& l = coeur->etat.lien;
        // A directory kept under an older schema sends no tag. With one, the relay could answer
        // 304 and the copy would stay in its old form.
        if (l.annuaire_schema >= standard::modeles::annuaire::SCHEMA_ANNUAIRE) etag = l.annuaire_etag;
    }
    commun::http::Requete requete;
    requete.url = lien->origine + std::string(CHEMIN_ANNUAIRE);
    if (etag && etag_envoyable(*etag)) requete.entetes.ajouter("if-none-match", *etag);
    auto reponse = client_standard::executer_requete_standard(*client_standard::client_http_standard(false),
                                                              std::move(requete), lien->compte);
    client_standard::ErreurStandard echec;
    if (!reponse) {
        echec = std::move(reponse).erreur();
    } else if (reponse->statut == 304) {
        // True means the directory held is current, so an unchanged one counts as a success
        // although nothing is applied or published.
        return true;
    } else if (reponse->statut >= 200 && reponse->statut <= 299) {
        auto valeur = commun::json::analyser(reponse->corps);
        std::optional<AnnuairePostes> annuaire;
        if (valeur) annuaire = standard::modeles::annuaire::lire_annuaire_postes(*valeur);
        if (annuaire) {
            appliquer_annuaire(coeur, std::move(*annuaire), reponse->etag);
            return true;
        }
        // This carries the 2xx status, so an unreadable body is logged and the directory already
        // held stays.
        echec = {std::string(ANNUAIRE_ILLISIBLE), reponse->statut};
    } else {
        echec = client_standard::traduire_erreur_standard(reponse->statut, reponse->corps);
        // A refused occupant session is the member's, not the station's: the session ends, the
        // station and its directory stay.
        if (client_standard::est_refus_occupant(reponse->statut, reponse->corps)) {
            (void)occupant::terminer_session_occupant(*coeur);
            return false;
        }
    }
    if (echec.statut == 401) {
        oublier_annuaire_revoque(coeur);
        return false;
    }
    commun::journaliseur::journal_info(CIBLE, "annuaire du standard non relu : {}", echec.texte);
    return false;
}

void appliquer_annuaire(const std::shared_ptr<coeur::coeur::Coeur>& coeur, AnnuairePostes annuaire,
                        std::optional<std::string> etag) {
    if (annuaire.chiffrement)
        if (auto compte = coffre::comptes::lire_compte_standard(*coeur->coffre))
            coeur::chiffrement::adopter_bloc_chiffrement(coeur, *annuaire.chiffrement, compte->serveur, compte->utilisateur, true);

    // The record takes copies, because `annuaire` and `etag` serve again below; its own fields are
    // moved into the state once the file has been written.
    AnnuaireGarde garde{annuaire.version, etag, annuaire, standard::modeles::annuaire::SCHEMA_ANNUAIRE};
    // A cache that cannot be written costs the next start an unconditional read, nothing more.
    (void)coffre::enregistrements::ecrire_annuaire_garde(fichier_annuaire(*coeur), garde);

    std::shared_ptr<moteur::pilote::PiloteMoteur> moteur;
    std::optional<std::string> adresse;
    std::optional<std::string> stun = annuaire.stun;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        auto& lien = etat.lien;
        // The old server must be read before lien.annuaire is replaced, or the comparison below
        // would find no change.
        const std::optional<std::string> ancien = lien.annuaire ? lien.annuaire->stun : std::nullopt;
        lien.annuaire_version = std::move(garde.version);
        lien.annuaire_etag = std::move(garde.etag);
        lien.annuaire = std::move(garde.annuaire);
        lien.annuaire_schema = garde.schema;
        coeur::poste::recalculer_index_annuaire(etat);
        // The engine is not touched while a call runs: the next registration takes the new server.
        const bool appel = std::ranges::any_of(etat.appels, [](const coeur::coeur::Appel& a) { return !a.fin.has_value(); });
        // Applying the same server twice reaches the engine once: after a change from "a" to "b",
        // the next directory with "b" compares equal. The engine and address are copied out so
        // that they can be used after the lock is released.
        if (ancien != stun && !appel && etat.moteur && etat.adresse_standard) {
            moteur = *etat.moteur;
            adresse = etat.adresse_standard;
        }
    }
    coeur::etat_interface::publier_etat(*coeur);
    if (!moteur) return;
    auto compte = coffre::comptes::lire_compte_standard(*coeur->coffre);
    if (!compte) return;
    // An invalid address becomes none, so the engine is told to use no STUN server instead of
    // receiving a bad value.
    if (stun && !standard::modeles::chiffre::adresse_stun_valide(*stun)) stun.reset();
    // changer_relais_media can wait up to 60 seconds for the engine, so it runs as a task. The
    // captured pointers keep the core and the engine alive until it ends.
    coeur->taches.lancer([coeur, moteur, adresse = std::move(*adresse), stun = std::move(stun),
                          compte = std::move(*compte)]() mutable {
        changer_relais_media(coeur, moteur, std::move(adresse), std::move(stun), std::move(compte));
    });
}

void changer_relais_media(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                          const std::shared_ptr<moteur::pilote::PiloteMoteur>& moteur, std::string adresse,
                          std::optional<std::string> stun, coffre::comptes::CompteStandard compte) {
    // `adresse` is copied into the command because the fallback below needs it again.
    auto reponse = moteur->envoyer_commande(moteur::commandes::ReglerStunCompte{adresse, std::move(stun)})
                       .attendre_pour(ATTENTE_MOTEUR);
    // The outer test covers a reply that did not come in time, the inner one a refusal by the
    // engine. Either way the switchboard account is registered again.
    if (reponse && *reponse) {
        commun::journaliseur::journal_info(CIBLE, "relais média du standard changé sur place");
        return;
    }
    commun::journaliseur::journal_avert(
        CIBLE, "relais média : le moteur ne sait pas le changer sur place, le compte du standard est recréé");
    coeur::inscription::tache_reinscription_standard(coeur, moteur, adresse, compte);
}

}  // namespace quorlin::standard::annuaire_standard
