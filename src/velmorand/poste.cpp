/*
 * Exchanges a pairing code for the station's key and keeps the station's state up to date. A new
 * pairing goes to the vault first, then into the shared client, then into the interface state, and
 * a refresh follows. The refresh takes the client under its own lock, asks the service with no
 * lock held, applies the answer under the core's lock and publishes. Overlapping refreshes are
 * merged through a counter of finished runs.
 */
#include "velmorand/poste.hpp"

#include "coeur/cabinet.hpp"
#include "coeur/etat_interface.hpp"
#include "coffre/coffre.hpp"
#include "coffre/enregistrements.hpp"
#include "commun/texte.hpp"
#include "standard/appairage.hpp"
#include "velmorand/api.hpp"

#include <cstdlib>
#include <mutex>

namespace quorlin::velmorand::poste {
namespace {

using coeur::coeur::Coeur;
namespace json = commun::json;

// The member `cle` of the value when it is an object holding a text there.
std::optional<std::string> texte_de(const std::optional<Valeur>& valeur, std::string_view cle) {
    if (!valeur || !valeur->is_object()) return std::nullopt;
    auto it = valeur->find(std::string(cle));
    if (it == valeur->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A missing name, or one that is not valid UTF-8 and so could not go into the JSON body, becomes
// "Poste".
std::string nom_appareil() {
    const char* nom = std::getenv("COMPUTERNAME");
    if (nom != nullptr && commun::texte::utf8_valide(nom)) return nom;
    return "Poste";
}

// One refresh round. Without a pairing it returns at once, changing and publishing nothing.
// Otherwise exactly one of `etat` and `erreur` is set by the three branches, which is what makes
// reading `erreur` below valid.
void une_actualisation(const std::shared_ptr<Coeur>& coeur) {
    std::shared_ptr<api::AccesVelmorand> acces;
    {
        std::lock_guard verrou(coeur->client_velmorand.verrou);
        if (!coeur->client_velmorand.valeur) return;
        acces = *coeur->client_velmorand.valeur;
    }
    std::optional<EtatPoste> etat;
    std::optional<api::ErreurVelmorand> erreur;
    if (auto reponse = api::envoyer_et_verifier(*acces, "GET", "/etat", {}); !reponse) {
        erreur = std::move(reponse).erreur();
    } else if (auto lu = json::lire<EtatPoste>(api::texte_du_corps(reponse->corps)); !lu) {
        erreur = api::reponse_illisible(reponse->statut);
    } else {
        etat = std::move(lu).valeur();
    }
    {
        std::lock_guard verrou(coeur->verrou);
        auto& e = coeur->etat;
        if (etat) {
            e.velmorand_en_ligne = true;
            e.velmorand_actif = etat->actif;
            // An answer without this member leaves the last known value in place.
            if (etat->enregistrement) e.velmorand_enregistrement_accepte = etat->enregistrement->accepte;
        } else {
            // Online means that the service answered, even with a refusal: a 503 keeps the station
            // online, no answer puts it offline. The active flag keeps its last value in both
            // cases.
            e.velmorand_en_ligne = erreur->statut.has_value();
        }
    }
    coeur::etat_interface::publier_etat(*coeur);
}

struct AdressePublique {
    std::mutex verrou;
    std::string adresse{"velmorand.quorlin.re"};
};
AdressePublique& adresse_publique_en_vigueur() {
    static auto* instance = new AdressePublique;  // outlives every task
    return *instance;
}

}  // namespace

// Returns a copy made under the lock, so a later replacement does not touch what the caller holds.
std::string adresse_publique() {
    std::lock_guard verrou(adresse_publique_en_vigueur().verrou);
    return adresse_publique_en_vigueur().adresse;
}

void definir_adresse_publique(std::string adresse) {
    std::lock_guard verrou(adresse_publique_en_vigueur().verrou);
    adresse_publique_en_vigueur().adresse = std::move(adresse);
}

std::string corps_appairage(std::string_view code) {
    const Valeur corps{{"appareil",
                        {{"logiciel", "Quorlin Ruziz"},
                         {"nom", nom_appareil()},
                         {"systeme", "windows"},
                         {"version", std::string(coeur::coeur::VERSION)}}},
                       {"code", std::string(code)}};
    return json::ecrire(corps);
}

commun::Resultat<void> appairer_velmorand(const std::shared_ptr<Coeur>& coeur, std::string_view domaine,
                                          std::string_view code) {
    auto origine = coeur::cabinet::valider_adresse_cabinet(domaine);
    if (!origine) return commun::erreur(std::move(origine).erreur());
    // The office service's reading of its codes, whether typed on the page or relayed by the
    // switchboard: the switchboard's own code rules (I and L read as 1, O as 0) would make
    // another code of it.
    const auto normalise = standard::appairage::normaliser_code_velmorand(code);
    if (!normalise) return commun::erreur(std::string(CODE_INVALIDE));

    auto client = api::construire_client_http_velmorand();
    commun::http::Requete requete;
    requete.methode = "POST";
    requete.url = *origine + std::string(api::CHEMIN_BASE) + "/appairage";
    requete.entetes.ajouter("content-type", "application/json");
    requete.corps_texte(corps_appairage(*normalise));
    auto reponse = client->executer(std::move(requete));
    // A status was received, so the service was reached although the exchange failed: the text
    // must not say it is unreachable.
    if (!reponse && reponse.erreur().statut_recu) return commun::erreur(api::decrire_erreur_reseau(reponse.erreur()));
    if (!reponse)
        return commun::erreur("Velmorand injoignable (" + api::decrire_erreur_reseau(reponse.erreur()) + ")");
    if (auto verifiee = api::verifier_reponse_velmorand(reponse->statut, reponse->corps, std::nullopt); !verifiee) {
        // These two statuses get texts that tell the user what to do; any other refusal shows the
        // message drawn from the answer.
        if (reponse->statut == 429) return commun::erreur(std::string(TROP_D_ESSAIS));
        if (reponse->statut == 404) return commun::erreur(std::string(CODE_INCONNU));
        return commun::erreur(std::move(verifiee).erreur().message);
    }
    auto lue = json::lire<ReponseAppairage>(reponse->texte());
    // An answer lacking the identifier or the key ends here, as both are required; the office,
    // station and colleague names may be missing.
    if (!lue) return commun::erreur(std::string(REPONSE_ILLISIBLE));

    const coffre::enregistrements::Appairage appairage{*origine,
                                                       lue->identifiant,
                                                       lue->cle,
                                                       texte_de(lue->cabinet, "nom"),
                                                       texte_de(lue->poste, "libelle"),
                                                       texte_de(lue->collaborateur, "nom")};
    // The vault comes before the memory: if this write fails, the previous client and state are
    // still untouched, and the station never runs on a pairing the vault does not hold.
    if (auto ecrit = coeur->coffre->ecrire(coffre::coffre::entrees::VELMORAND_POSTE, json::ecrire(appairage)); !ecrit)
        return commun::erreur(std::move(ecrit).erreur());
    {
        std::lock_guard verrou(coeur->client_velmorand.verrou);
        // Requests already holding the former client keep it alive until they end; later ones pick
        // up this one.
        coeur->client_velmorand.valeur = std::make_shared<coeur::coeur::ClientVelmorand>(coeur::coeur::ClientVelmorand{
            appairage.origine, appairage.identifiant, appairage.cle, api::construire_client_http_velmorand()});
    }
    {
        std::lock_guard verrou(coeur->verrou);
        auto& e = coeur->etat;
        e.velmorand = {appairage.cabinet, appairage.poste, appairage.collaborateur, appairage.origine};
        e.velmorand_appaire = true;
        // Both flags start again from false, since a refresh that fails, or an answer without the
        // recording member, would otherwise leave the former pairing's values showing.
        e.velmorand_actif = false;
        e.velmorand_enregistrement_accepte = false;
        e.velmorand_en_ligne = true;
    }
    // Has to follow the client's replacement, because the refresh reads its access from there. A
    // failed refresh shows in the state only and does not undo the pairing.
    actualiser_etat_poste(coeur);
    return {};
}

void actualiser_etat_poste(const std::shared_ptr<Coeur>& coeur) {
    auto& r = coeur->rafraichissement_velmorand;
    std::unique_lock verrou(r.verrou);
    auto& s = r.valeur;
    if (s.en_cours) {
        // The run in progress may have begun before what this caller needs (a new pairing):
        // one more run follows it, shared by everyone who arrives meanwhile.
        s.encore = true;
        // `termines` counts finished runs. If it is 4, the fifth run is in progress, so the caller
        // waits for 6: the end of the fifth does not release it, the end of the sixth does.
        // Everyone arriving during the fifth gets the same target.
        const auto attendu = s.termines + 2;
        s.fini.wait(verrou, [&] { return s.termines >= attendu || !s.en_cours; });
        return;
    }
    s.en_cours = true;
    do {
        // Cleared before the lock is released, so that a request made during the run is still
        // there when the loop tests it.
        s.encore = false;
        verrou.unlock();
        une_actualisation(coeur);
        verrou.lock();
        ++s.termines;
        s.fini.notify_all();
    } while (s.encore);
    // Still under the lock hold that found `encore` false: no caller can slip in between and wait
    // for a run that will not come.
    s.en_cours = false;
    s.fini.notify_all();
}

}  // namespace quorlin::velmorand::poste
