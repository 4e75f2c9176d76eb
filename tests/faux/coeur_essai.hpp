#pragma once
// A core built and wired to the switchboard link as set-up does it, over a fresh data folder, an
// in-memory vault, a recording bridge and a clock the test drives; it can be paired with a fake
// office service.

#include "coeur/coeur.hpp"
#include "coeur/construction.hpp"
#include "coeur/historique.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/crypto.hpp"
#include "commun/http.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/horloge_faux.hpp"
#include "faux/pont_enregistreur.hpp"
#include "faux/serveur_https.hpp"
#include "standard/branchement_standard.hpp"
#include "velmorand/service_cabinet.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlin::faux {

struct CoeurEssai {
    DossierTemporaire racine;
    std::shared_ptr<CoffreMemoire> coffre = std::make_shared<CoffreMemoire>();
    std::shared_ptr<PontEnregistreur> pont = std::make_shared<PontEnregistreur>();
    // The office service, as set-up hands it to the core.
    std::shared_ptr<coeur::cabinet::ServiceCabinet> cabinet = std::make_shared<velmorand::service_cabinet::ServiceVelmorand>();
    std::shared_ptr<coeur::coeur::Coeur> coeur;
    HorlogeFaux* horloge = nullptr;

    // `secondes`: the wall clock's Unix time.
    explicit CoeurEssai(std::int64_t secondes = 1'700'000'000) {
        auto cree = coeur::construction::creer_coeur(demarrage(), coffre, pont);
        if (!cree) throw std::runtime_error(cree.erreur());
        coeur = std::move(cree).valeur();
        standard::branchement_standard::brancher_acces_standard();
        auto h = std::make_unique<HorlogeFaux>(0, secondes * 1000);
        horloge = h.get();
        coeur->horloge = std::move(h);
    }

    // What set-up hands a core over this folder: the core of a restart is built from it again.
    coeur::coeur::Demarrage demarrage() const { return {racine / "donnees", "/nulle/part/baresip", std::nullopt, cabinet}; }

    // The station paired with the office service that `serveur` plays.
    void appairer(const ServeurHttps& serveur, std::string cle = "cle-de-signature") {
        commun::http::ConfigurationClient configuration;
        configuration.fichier_ac = serveur.fichier_ac();
        configuration.delai_total = std::chrono::seconds(10);
        // The fake server waits for kept connections to close before it stops.
        configuration.garder_connexions = false;
        auto client = commun::http::Client::creer(std::move(configuration));
        if (!client) throw std::runtime_error(client.erreur());
        std::lock_guard verrou(coeur->client_velmorand.verrou);
        coeur->client_velmorand.valeur = std::make_shared<coeur::coeur::ClientVelmorand>(
            coeur::coeur::ClientVelmorand{serveur.origine(), "poste-7", std::move(cle), *client});
    }

    // A history line of an unanswered incoming call, not yet seen.
    static coeur::historique::LigneHistorique ligne_manquee(std::string id, std::optional<std::string> numero = {}) {
        coeur::historique::LigneHistorique ligne;
        ligne.id = std::move(id);
        ligne.numero = std::move(numero);
        ligne.debut = "2026-01-01T10:00:00.000Z";
        ligne.manque = true;
        ligne.vu = false;
        return ligne;
    }
    void poser_historique(std::vector<coeur::historique::LigneHistorique> lignes) {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.historique = std::move(lignes);
    }
    std::uint64_t revision_historique() {
        std::lock_guard verrou(coeur->verrou);
        return coeur->etat.revision_historique;
    }

    std::filesystem::path chemin(std::string_view nom) const { return racine / "donnees" / std::string(nom); }

    // The plain text of one of the core's encrypted files; none when it is missing or does not open.
    std::optional<std::string> lire_chiffre(std::string_view nom) const {
        std::ifstream f(chemin(nom), std::ios::binary);
        if (!f) return std::nullopt;
        const std::string blob{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        auto clair = coffre::fichier_local::dechiffrer_local(coeur->cle_locale.vue(), commun::crypto::octets_de(blob));
        if (!clair) return std::nullopt;
        return std::string(clair->begin(), clair->end());
    }
};

}  // namespace quorlin::faux
