#pragma once
// A core on a temporary data folder with the in-memory vault and a recording bridge, whose
// engine is the scripted fake engine (its scenario in the engine folder) unless told otherwise.

#include "coeur/construction.hpp"
#include "coeur/superviseur.hpp"
#include "coffre/comptes.hpp"
#include "coffre/fichier_local.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/pont_enregistreur.hpp"
#include "moteur/audio_essai.hpp"
#include "moteur/moteur_essai.hpp"
#include "moteur/orphelins.hpp"
#include "standard/branchement_standard.hpp"
#include "velmorand/service_cabinet.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorlin::coeur::essai {

using namespace std::chrono_literals;

inline const coffre::comptes::CompteSip COMPTE_SIP{
    .utilisateur = "alice", .motDePasse = "pw-alice", .domaine = "sip.exemple.re",
    .proxy = "", .identifiantAuth = "", .nomAffiche = "", .transport = ""};
inline const coffre::comptes::CompteStandard COMPTE_STANDARD{"127.0.0.1:5070", "p-201", "pw-poste"};
inline const std::string AOR_SIP = "sip:alice@sip.exemple.re";
inline const std::string AOR_STANDARD = "sip:p-201@127.0.0.1:5070";

// The fake engine's event line for a registration state of an account.
inline std::string evenement_inscription(const std::string& declencheur, const std::string& type,
                                         const std::string& compte, const std::string& param = "") {
    std::string ligne = declencheur + R"( trame {"event":true,"type":")" + type + R"(","accountaor":")" + compte + "\"";
    if (!param.empty()) ligne += R"(,"param":")" + param + "\"";
    return ligne + "}\n";
}

struct BancMoteur {
    faux::DossierTemporaire racine;
    std::shared_ptr<faux::CoffreMemoire> coffre = std::make_shared<faux::CoffreMemoire>();
    std::shared_ptr<faux::PontEnregistreur> pont = std::make_shared<faux::PontEnregistreur>();
    std::filesystem::path dossier;
    std::shared_ptr<coeur::Coeur> coeur;

    // The data folder is `sous_dossier` of a fresh temporary folder.
    BancMoteur(bool personnel, bool standard, const std::string& scenario,
               std::filesystem::path executable = moteur::essai::MoteurFaux::executable(),
               const coffre::comptes::CompteSip& compte_sip = COMPTE_SIP,
               const coffre::comptes::CompteStandard& compte_standard = COMPTE_STANDARD,
               const std::filesystem::path& sous_dossier = "donnees")
        : dossier(racine / sous_dossier) {
        std::filesystem::create_directories(dossier / "moteur");
        moteur::essai::ecrire_texte(dossier / "moteur" / "scenario", scenario);
        if (personnel) (void)coffre::comptes::ecrire_compte_sip(*coffre, compte_sip);
        if (standard) (void)coffre::comptes::ecrire_compte_standard(*coffre, compte_standard);
        auto cree = construction::creer_coeur(
            {dossier, std::move(executable), std::nullopt, std::make_shared<::quorlin::velmorand::service_cabinet::ServiceVelmorand>()}, coffre, pont);
        if (!cree) throw std::runtime_error(cree.erreur());
        coeur = *cree;
        standard::branchement_standard::brancher_acces_standard();
    }
    // As the exit does: the core's tasks are told to stop, a new generation ends the supervisors,
    // the engine stops, and the tasks are waited for, so that none still runs (reading the
    // system's certificates, say) while the test process tears its libraries down.
    ~BancMoteur() {
        ::quorlin::coeur::coeur::arreter_taches(*coeur);
        superviseur::MoteurRetire retire;
        {
            std::lock_guard verrou(coeur->verrou);
            retire = superviseur::retirer_moteur(coeur->etat);
        }
        if (retire.pilote) retire.pilote->arreter_moteur_et_attendre(2s);
        moteur::orphelins::arreter_moteurs_orphelins(dossier / "moteur", 0);
        (void)coeur->taches.attendre_fin(essais::ATTENTE_MAX);
    }

    template <class F>
    auto lire(F f) {
        std::lock_guard verrou(coeur->verrou);
        return f(coeur->etat);
    }
    bool attendre(const std::function<bool(const coeur::EtatCoeur&)>& condition,
                  std::chrono::milliseconds duree = essais::ATTENTE_MAX) {
        return essais::attendre_que([&] { return lire(condition); }, duree);
    }
    std::vector<std::string> journal_faux() const {
        std::vector<std::string> lignes;
        std::istringstream texte(moteur::essai::lire_texte(dossier / "moteur" / "journal-faux"));
        for (std::string ligne; std::getline(texte, ligne);) lignes.push_back(ligne);
        return lignes;
    }
    // The commands the engine received, "<name> <params>", in order.
    std::vector<std::string> recues() const {
        std::vector<std::string> commandes;
        for (const auto& l : journal_faux()) {
            if (!l.starts_with("recu ")) continue;
            const auto debut = l.find(' ', 5) + 1;
            commandes.push_back(l.substr(debut, l.rfind(" en_attente=") - debut));
        }
        return commandes;
    }
    std::vector<pid_t> moteurs_lances() const { return moteur::essai::moteurs_lances(dossier / "moteur"); }
    // The successive values of one text of the published snapshots, repeats folded.
    // The state changes under the lock before it is published: a test that saw a state waits for
    // its publication before reading what the page received.
    bool attendre_publie(const std::string& bloc, const std::string& valeur) {
        return essais::attendre_que([&] {
            const auto suite = suite_publiee(bloc);
            return !suite.empty() && suite.back() == valeur;
        });
    }
    std::vector<std::string> suite_publiee(const std::string& bloc, const std::string& cle = "etat") {
        std::vector<std::string> suite;
        for (const auto& etat : pont->etats()) {
            const auto& v = etat.at(bloc).at(cle);
            const std::string texte = v.is_string() ? v.get<std::string>() : v.dump();
            if (suite.empty() || suite.back() != texte) suite.push_back(texte);
        }
        return suite;
    }
};

// The call's stored recording, decrypted and decoded; not `ok` when it cannot be.
inline moteur::essai::FlacDecode enregistrement_stocke(const BancMoteur& banc, const std::string& id) {
    const auto stocke = banc.dossier / "enregistrements" / (id + ".flac.qrp");
    auto clair = coffre::fichier_local::dechiffrer_local(banc.coeur->cle_locale.vue(),
                                                         commun::crypto::octets_de(moteur::essai::lire_texte(stocke)));
    if (!clair) return {};
    return moteur::essai::decoder_flac(*clair);
}

}  // namespace quorlin::coeur::essai
