#include "coeur/etat_interface.hpp"

#include "coeur/pont.hpp"
#include "coeur/sonnerie_visio.hpp"
#include "coffre/comptes.hpp"
#include "commun/json_texte.hpp"
#include "commun/texte.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace quorlin::coeur::etat_interface {

namespace {

using coffre::reglages::Destinataire;

// Whether a chosen device is missing: a real choice that a non-empty list does not hold.
bool manque(const std::optional<std::string>& choix, const std::vector<moteur::peripheriques::PeripheriqueAudio>& liste) {
    if (!choix || liste.empty()) return false;
    const auto id = commun::texte::rogner(*choix);
    if (id.empty()) return false;
    return std::ranges::none_of(liste, [&](const auto& p) { return p.id == id; });
}

commun::temps::Instant instant_de(std::int64_t millisecondes) {
    return commun::temps::Instant(std::chrono::milliseconds(millisecondes));
}

// The directory's part of the last snapshot. One for the process, which holds one core; it is
// checked against the state every time, so a part worked out from another state is never used.
// Never destroyed: a publication may still run while the process exits.
struct PartieGardee {
    std::mutex verrou;
    std::shared_ptr<const vues_annuaire::PartieAnnuaire> partie;
};

// The directory's part, the kept one while it still matches the state. Under the main lock.
std::shared_ptr<const vues_annuaire::PartieAnnuaire> partie_annuaire(const coeur::EtatCoeur& etat) {
    static auto* gardee = new PartieGardee;
    std::lock_guard verrou(gardee->verrou);
    if (!gardee->partie || !vues_annuaire::partie_a_jour(*gardee->partie, etat))
        gardee->partie = std::make_shared<const vues_annuaire::PartieAnnuaire>(vues_annuaire::calculer_partie_annuaire(etat));
    return gardee->partie;
}

AnnuaireVue construire_annuaire(const coeur::EtatCoeur& etat, std::shared_ptr<const vues_annuaire::PartieAnnuaire> partie) {
    AnnuaireVue vue;
    vue.nox = vues_annuaire::numero_nox(etat, std::nullopt);
    if (const auto& annuaire = etat.lien.annuaire) {
        for (const auto& cabinet : annuaire->cabinets)
            if (cabinet.organisation && cabinet.nox) vue.noxOrganisations.push_back(*cabinet.organisation);
        for (const auto& cabinet : annuaire->cabinets)
            if (cabinet.enregistrement) {
                vue.enregistrementCabinet = cabinet.enregistrement;
                break;
            }
    }
    const auto& du_standard = partie->destinataires;
    vue.standard = !du_standard.empty();
    vue.velmorand = !etat.destinataires_velmorand.empty();
    // The first occurrence of a number wins: the switchboard's, then the office service's, then
    // the user's own entries.
    std::unordered_set<std::string_view> pris;
    const auto prendre = [&](const std::vector<Destinataire>& source) {
        for (const auto& d : source) {
            if (vue.destinataires.size() >= DESTINATAIRES_MAX) return;
            if (!pris.insert(d.numero).second) continue;
            vue.destinataires.push_back(d);
        }
    };
    prendre(du_standard);
    prendre(etat.destinataires_velmorand);
    prendre(etat.reglages.annuaireTransfert);
    // Members exist only with a directory (and the switchboard address they are reached on).
    if (etat.lien.annuaire) vue.membres.partie = std::move(partie);
    return vue;
}

}  // namespace

std::vector<appel::VueAppel> vues_appels(const std::vector<coeur::Appel>& appels, commun::temps::Instant maintenant) {
    std::vector<appel::VueAppel> vues;
    for (const auto& a : appels) {
        if (a.fin && std::chrono::duration_cast<std::chrono::seconds>(maintenant - *a.fin).count() >= 2) continue;
        vues.push_back(appel::construire_vue_appel(a));
    }
    return vues;
}

std::vector<std::string> peripheriques_manquants(const coffre::reglages::ChoixPeripheriques& choix,
                                                 const moteur::peripheriques::PeripheriquesAudio& liste) {
    std::vector<std::string> manquants;
    if (manque(choix.micro, liste.micros)) manquants.emplace_back("micro");
    if (manque(choix.hautParleur, liste.hautParleurs)) manquants.emplace_back("hautParleur");
    if (manque(choix.sonnerie, liste.hautParleurs)) manquants.emplace_back("sonnerie");
    return manquants;
}

EtatInterface construire_etat_interface(coeur::Coeur& coeur) {
    EtatInterface vue;
    // The password itself never reaches the page: only whether the vault holds one. The vault may
    // wait on the keyring, so it is asked before the main lock is taken.
    const bool mot_de_passe = coeur.coffre && coffre::comptes::lire_mot_de_passe_turn(*coeur.coffre).has_value();
    std::lock_guard verrou(coeur.verrou);
    const auto& etat = coeur.etat;
    vue.numero = ++coeur.etat.numero_instantane;

    vue.velmorand = VelmorandVue{.appaire = etat.velmorand_appaire,
                                 .cabinet = etat.velmorand.velmorand_cabinet,
                                 .poste = etat.velmorand.velmorand_poste,
                                 .collaborateur = etat.velmorand.velmorand_collaborateur,
                                 .domaine = etat.velmorand.velmorand_origine,
                                 .actif = etat.velmorand_actif,
                                 .enregistrementAccepte = etat.velmorand_enregistrement_accepte,
                                 .enLigne = etat.velmorand_en_ligne,
                                 .fileEnAttente = etat.file_evenements.size(),
                                 .televersementsEnAttente = static_cast<std::uint64_t>(std::ranges::count_if(
                                     etat.televersements, [](const coeur::Televersement& t) { return t.accepte; })),
                                 .cleIdentification = false};
    {
        // Lock order: the main lock, then the identification key.
        std::lock_guard cle(coeur.cle_identification.verrou);
        vue.velmorand.cleIdentification = coeur.cle_identification.valeur.has_value();
    }

    vue.version = etat.version;
    vue.inscription = {etat.inscription_etat, etat.inscription_detail, etat.inscription_identite};
    vue.compteSip = {etat.compte_sip_configure, etat.compte_sip_identite, etat.compte_sip_serveur};
    vue.standard = etat.standard;
    vue.annuaire = construire_annuaire(etat, partie_annuaire(etat));

    const auto maintenant = coeur.horloge ? instant_de(coeur.horloge->horodatage_ms()) : commun::temps::maintenant();
    vue.appels = vues_appels(etat.appels, maintenant);
    vue.ne_pas_deranger = etat.ne_pas_deranger;

    vue.reglages = etat.reglages;
    vue.reglages.reseau.turnMotDePasse = mot_de_passe ? std::string(MASQUE_MOT_DE_PASSE) : std::string();

    vue.manquesNonVus = static_cast<std::uint64_t>(
        std::ranges::count_if(etat.historique, [](const historique::LigneHistorique& l) { return l.manque && !l.vu; }));
    vue.messagerie = {etat.lien.messagerie_disponible, etat.lien.messages_nouveaux};
    vue.peripheriques.micros = etat.peripheriques.micros;
    vue.peripheriques.hautParleurs = etat.peripheriques.hautParleurs;
    vue.peripheriques.manquants = peripheriques_manquants(etat.reglages.peripheriques, etat.peripheriques);
    vue.simule = etat.simule;
    vue.revisionHistorique = etat.revision_historique;
    vue.confort = {etat.confort_synchronise, etat.confort_detail};
    vue.poste = vues_annuaire::vue_poste(etat);
    return vue;
}

std::string serialiser_etat_interface(const EtatInterface& etat) {
    // One buffer for the whole text: the members' ready text, and room for the rest.
    std::string texte;
    const auto& membres = etat.annuaire.membres.partie;
    texte.reserve((membres ? membres->membres_json.size() : 0) + 16384 +
                  512 * (etat.annuaire.destinataires.size() + etat.appels.size() + etat.poste.contacts.size() +
                         etat.reglages.annuaireTransfert.size()));
    commun::json::ecrire_dans(texte, etat);
    return texte;
}

bool appel_sonne(const EtatInterface& etat) {
    return !etat.ne_pas_deranger && std::ranges::any_of(etat.appels, [](const appel::VueAppel& a) {
               return a.phase == appel::PhaseAppel::Sonne;
           });
}

void publier_etat(coeur::Coeur& coeur) {
    auto instantane = construire_etat_interface(coeur);
    if (coeur.pont) {
        // Two publications may race between building and emitting; the page must never end on the
        // older one. The bridge only queues the event, so holding this lock does not wait on the page.
        std::lock_guard verrou(coeur.derniere_emission.verrou);
        if (instantane.numero > coeur.derniere_emission.valeur) {
            coeur.derniere_emission.valeur = instantane.numero;
            coeur.pont->emettre_etat(instantane);
        }
    }
    // A phone call that starts or is taken silences the video ring at once.
    sonnerie_visio::mettre_a_jour_sonnerie_visio(coeur);
}

}  // namespace quorlin::coeur::etat_interface
