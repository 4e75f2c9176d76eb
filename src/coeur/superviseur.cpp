/*
 * Keeps a SIP engine running for the core: a pass retires the previous engine, prepares files and
 * settings, starts the new process, registers the accounts, then feeds the engine's events to the
 * handler until it stops. The loop around the passes waits, lets the old process group end and
 * begins again; a pass that fails or is overtaken ends the loop. The start generation, raised
 * under the main lock when an engine is retired, tells a pass that it has been overtaken. Retiring
 * takes two calls in order: retirer_moteur under the main lock, then arreter_moteur_retire with it
 * released.
 */
#include "coeur/superviseur.hpp"

#include "coeur/appareil.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/evenements.hpp"
#include "coeur/inscription.hpp"
#include "coeur/machine.hpp"
#include "coffre/comptes.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/journaliseur.hpp"
#include "commun/json.hpp"
#include "moteur/commandes.hpp"
#include "moteur/configuration.hpp"
#include "moteur/installation.hpp"
#include "moteur/orphelins.hpp"
#include "moteur/peripheriques.hpp"
#include "moteur/pilote.hpp"
#include "moteur/tonalites.hpp"

#include <algorithm>
#include <iterator>

namespace quorlin::coeur::superviseur {
namespace {

constexpr std::string_view CIBLE_CHIFFRE = "quorlin_ruziz_lib::coeur::chiffre";

using namespace std::chrono_literals;
using coeur::Coeur;
using coeur::EtatInscription;
using coffre::comptes::CompteSip;
using coffre::comptes::CompteStandard;
using moteur::pilote::PiloteMoteur;
namespace configuration = moteur::configuration;

std::string identite(const CompteSip& compte) { return compte.utilisateur + "@" + compte.domaine; }
std::string identite(const CompteStandard& compte) { return compte.utilisateur + "@" + compte.serveur; }

bool est_hexa(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The handle in the core's slot, if any.
std::shared_ptr<PiloteMoteur> pilote_de(const coeur::EtatCoeur& etat) {
    // The slot is an optional around the pointer, so an empty slot reads as null here. Call with
    // the main lock held.
    return etat.moteur ? *etat.moteur : nullptr;
}

// What installation needs of the core: its status lines, as long as this run is the current one.
class SuiviCoeur final : public moteur::installation::SuiviInstallation {
public:
    SuiviCoeur(Coeur& coeur, std::uint64_t generation, bool personnel, bool standard)
        : coeur_(coeur), generation_(generation), personnel_(personnel), standard_(standard) {}

    // The generation test and the writes share one hold of the main lock, so an overtaken run
    // cannot slip its text over a newer run's. Publication waits until the lock is released; false
    // tells the installer that this run no longer counts.
    bool noter_si_courant(const std::string& detail) override {
        {
            std::lock_guard verrou(coeur_.verrou);
            if (coeur_.etat.generation_demarrage != generation_) return false;
            if (personnel_) coeur_.etat.inscription_detail = detail;
            if (standard_) coeur_.etat.standard.detail = detail;
        }
        etat_interface::publier_etat(coeur_);
        return true;
    }
    void effacer_detail() override {
        std::lock_guard verrou(coeur_.verrou);
        if (personnel_) coeur_.etat.inscription_detail.reset();
        if (standard_) coeur_.etat.standard.detail.reset();
    }
    // Waits on the core's stop signal rather than sleeping, so a shutdown is not held up by an
    // installation retry.
    void attendre(std::chrono::seconds delai) override { (void)coeur_.taches.attendre_arret(delai); }

private:
    Coeur& coeur_;
    std::uint64_t generation_;
    bool personnel_, standard_;
};

// The trust file: its text written where the engine can read it, or none (with the warning).
std::optional<std::filesystem::path> ecrire_fichier_confiance(const configuration::ChoixConfiance& choix,
                                                              const std::filesystem::path& dossier_moteur) {
    const auto dossier = configuration::choisir_dossier_confiance(dossier_moteur);
    bool ecrit = false;
    if (dossier) {
        const auto chemin = *dossier / configuration::FICHIER_CONFIANCE;
        // The folder must exist before the file is written. A failure of either step, or no
        // suitable folder, ends in the warning and an empty result, and the run goes on without
        // the file.
        ecrit = coffre::fichier_local::creer_dossiers(*dossier) &&
                coffre::fichier_local::ecrire_fichier_atomique(chemin, configuration::texte_fichier_confiance(choix));
        if (ecrit) return chemin;
    }
    commun::journaliseur::journal_avert(CIBLE_CHIFFRE,
                                       "standard : fichier de confiance non écrit, l'inscription chiffrée échouera");
    return std::nullopt;
}

// Fin ends the supervisor loop; Redemarrer leads to the wait and another pass.
enum class Issue { Fin, Redemarrer };

// A stand-in killed outright leaves its baresip un-registering and hanging up in its process
// group, which ends by itself within a few seconds. Releasing the stopped engine's handle kills
// that group, and a new engine registering meanwhile could see the old one's un-registration
// land after its own: the next engine waits for the group's end, up to this bound. True when the
// core is stopping.
constexpr auto FIN_MOTEUR_PRECEDENT = 10s;
bool attendre_fin_moteur_precedent(Coeur& coeur) {
    const auto dossier_moteur = coeur.demarrage.dossier / std::string(configuration::DOSSIER_MOTEUR);
    const auto fin = std::chrono::steady_clock::now() + FIN_MOTEUR_PRECEDENT;
    // Polls every 100 ms. False means either that the group has gone or that the 10 s have run
    // out: the caller goes on to the next engine in both cases.
    while (std::chrono::steady_clock::now() < fin && moteur::orphelins::groupe_moteur_actif(dossier_moteur))
        if (coeur.taches.attendre_arret(100ms)) return true;
    return false;
}

// Held from before the engine's configuration is written until the new handle is in the core's
// slot. The main lock is taken inside it, so a thread that already holds the main lock must not
// ask for this one.
std::mutex verrou_demarrage;

// One run, steps 1 to 22; Redemarrer when the engine stopped while this run still owned it.
// `muet` tells whether the engine answered none of the registrations sent to it.
Issue une_passe(const std::shared_ptr<Coeur>& coeur, std::shared_ptr<PiloteMoteur>& pilote_passe,
                std::uint64_t& generation, bool& muet, std::chrono::milliseconds attente) {
    // Stopping: no engine is started any more.
    if (coeur->taches.arrete()) return Issue::Fin;
    const auto personnel = coffre::comptes::lire_compte_sip(*coeur->coffre);
    const auto standard = coffre::comptes::lire_compte_standard(*coeur->coffre);
    if (!personnel && !standard) {
        etat_interface::publier_etat(*coeur);
        return Issue::Fin;
    }

    MoteurRetire ancien;
    {
        // From this hold on, the raised generation makes older runs fail their checks. The
        // starting statuses are set before the lock is freed, so an older run's failure cannot
        // overwrite them. The value copied here identifies this run in the comparisons below.
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        ancien = retirer_moteur(etat);
        generation = etat.generation_demarrage;
        if (personnel) {
            etat.inscription_detail.reset();
            etat.inscription_identite = identite(*personnel);
            etat.inscription_etat = EtatInscription::Demarrage;
        }
        if (standard) {
            etat.standard = inscription::preparer_statut_demarrage(etat.standard, identite(*standard));
            const bool tls = standard::modeles::chiffre::trouver_bloc_chiffrement(etat.blocs_chiffrement, standard->serveur) != nullptr;
            inscription::noter_adresse_standard(etat, *standard, tls ? 2 : 0);
            etat.tcp_confirme = false;
        }
    }
    // No wait is asked for: the old engine is told to stop and this run goes on. It comes after
    // the hold above because the call actions and the publication run without the main lock.
    arreter_moteur_retire(coeur, std::move(ancien), std::nullopt);

    const auto dossier_moteur = coeur->demarrage.dossier / std::string(configuration::DOSSIER_MOTEUR);

    // The trust file for the switchboard's TLS.
    std::optional<configuration::ChoixConfiance> choix;
    {
        // Choice and record are made in one hold, so confiance_moteur matches the encryption
        // blocks the choice was computed from.
        std::lock_guard verrou(coeur->verrou);
        choix = inscription::confiance_attendue(coeur->etat.blocs_chiffrement, standard, personnel);
        coeur->etat.confiance_moteur = {true, choix};
    }
    std::optional<std::filesystem::path> fichier_confiance;
    if (choix) fichier_confiance = ecrire_fichier_confiance(*choix, dossier_moteur);

    etat_interface::publier_etat(*coeur);

    // A failure shows its text on each account this run read and returns Fin: the supervisor ends
    // rather than trying again.
    auto echec = [&](const std::string& texte) {
        {
            std::lock_guard verrou(coeur->verrou);
            auto& etat = coeur->etat;
            // A newer run shows its own statuses: an older run's failure must not cover them.
            if (etat.generation_demarrage != generation) return Issue::Fin;
            if (personnel) {
                etat.inscription_detail = texte;
                etat.inscription_identite = identite(*personnel);
                etat.inscription_etat = EtatInscription::MoteurAbsent;
            }
            if (standard) {
                etat.standard.etat = EtatInscription::MoteurAbsent;
                etat.standard.detail = texte;
            }
        }
        etat_interface::publier_etat(*coeur);
        return Issue::Fin;
    };

    std::filesystem::path executable = coeur->demarrage.executable_moteur;
    // Installation may be long, so it is done before verrou_demarrage is taken and does not hold
    // up another run's start. Without download settings the configured executable is used as it
    // is.
    if (coeur->demarrage.telechargement_moteur) {
        SuiviCoeur suivi(*coeur, generation, personnel.has_value(), standard.has_value());
        auto installe = moteur::installation::installer_avec_reprises(
            executable, coeur->demarrage.dossier, *coeur->demarrage.telechargement_moteur, suivi);
        if (!installe) return echec(installe.erreur());
        executable = *installe;
    }

    // One run at a time writes the engine folder and starts its engine: two runs interleaving
    // there would start each engine on the other's control port.
    std::unique_lock un_demarrage(verrou_demarrage);
    {
        // Waiting for the lock may have lasted as long as another run's whole start, so the
        // generation is compared again before the configuration is written.
        std::lock_guard verrou(coeur->verrou);
        if (coeur->etat.generation_demarrage != generation) return Issue::Fin;
    }

    const auto peripheriques = moteur::peripheriques::lister_peripheriques_a_part();
    const auto instance = identifiant_instance(appareil::obtenir_identifiant_appareil(*coeur));

    configuration::ParametresMoteur parametres;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // A listing that found nothing at all keeps the previous lists, so the chosen devices
        // below are still looked up among the known ones.
        if (!peripheriques.micros.empty() || !peripheriques.hautParleurs.empty()) etat.peripheriques = peripheriques;
        parametres.dossier_moteur = dossier_moteur;
        parametres.dossier_enregistrements =
            coeur->demarrage.dossier / std::string(configuration::DOSSIER_ENREGISTREMENTS);
        const auto& choisis = etat.reglages.peripheriques;
        parametres.micro = inscription::peripherique_present(choisis.micro, etat.peripheriques.micros);
        parametres.haut_parleur = inscription::peripherique_present(choisis.hautParleur, etat.peripheriques.hautParleurs);
        parametres.sonnerie = inscription::peripherique_present(choisis.sonnerie, etat.peripheriques.hautParleurs);
        parametres.fichier_confiance = fichier_confiance;
        parametres.adresse_locale = etat.veille.adresse_reseau;
        parametres.instance = instance;
        parametres.keepalive = etat.reglages.reseau.keepalive;
        parametres.gain_micro = etat.reglages.gainMicro;
        parametres.enregistrement_possible = etat.enregistrement_effectif != 1;
    }

    // The ring files follow the settings in force; the last written ring is forgotten, so that
    // this engine gets its own.
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.veille.adresse_reseau_traitee = coeur->etat.veille.adresse_reseau;
        // Must be set before ecrire_sonnerie below, which takes the folder from the state and not
        // from parametres.
        coeur->etat.dossier_tonalites = configuration::choisir_dossier_tonalites(parametres);
        coeur->etat.derniere_sonnerie_ecrite.reset();
    }
    ecrire_sonnerie(*coeur);

    if (auto verifie = moteur::pilote::verifier_executable_moteur(executable); !verifie)
        return echec(verifie.erreur());
    // Writing the configuration yields the control port that the start then uses, so the order of
    // the two is fixed.
    auto port = configuration::ecrire_configuration_moteur(parametres);
    if (!port) return echec(port.erreur());
    auto demarre = moteur::pilote::demarrer_moteur_baresip(executable, dossier_moteur, *port);
    if (!demarre) return echec(demarre.erreur());

    std::shared_ptr<PiloteMoteur> pilote = demarre->pilote;
    auto evenements = std::move(demarre->evenements);
    {
        std::unique_lock verrou(coeur->verrou);
        // Test and installation share one hold. A newer run that raised the generation earlier
        // found no handle of this engine to stop, so this run must stop it itself; one that comes
        // later finds the handle in the slot and retires it.
        if (coeur->etat.generation_demarrage != generation) {
            verrou.unlock();
            // A newer run owns the engine now: this one's engine goes.
            pilote->arreter_moteur();
            return Issue::Fin;
        }
        coeur->etat.moteur = pilote;
    }
    pilote_passe = pilote;
    // Released as soon as the handle is installed: kept any longer, it would be held through the
    // event loop and no other run could start an engine.
    un_demarrage.unlock();

    bool reponse_recue = false;
    bool personnel_sans_reponse = false;
    if (personnel) {
        // The answer is awaited without the main lock, for at most `attente`, so the rest of the
        // core can use the state meanwhile.
        auto reponse = pilote->envoyer_commande(
            moteur::commandes::AjouterCompte{configuration::composer_ligne_compte(*personnel, 600)});
        const auto resultat = reponse.attendre_pour(attente);
        std::lock_guard verrou(coeur->verrou);
        // Tested first because the next branch dereferences the result, which an unanswered
        // command does not provide. A refusal does count as an answer: the engine is alive and is
        // kept.
        if (inscription::sans_reponse(resultat)) {
            personnel_sans_reponse = true;
            coeur->etat.inscription_etat = EtatInscription::MoteurAbsent;
            coeur->etat.inscription_detail = std::string(inscription::MOTEUR_SANS_REPONSE);
            // The switchboard's account would only wait its turn behind the unanswered one.
            if (standard) {
                coeur->etat.standard.etat = EtatInscription::MoteurAbsent;
                coeur->etat.standard.detail = std::string(inscription::MOTEUR_SANS_REPONSE);
            }
        } else if (*resultat) {
            reponse_recue = true;
            coeur->etat.inscription_etat = EtatInscription::Inscription;
        } else {
            reponse_recue = true;
            coeur->etat.inscription_etat = EtatInscription::Echec;
            coeur->etat.inscription_detail =
                "Le moteur SIP a refusé le compte (vérifiez l'utilisateur et le domaine).";
        }
    }
    // The order of the conditions matters: after a silent personal account this registration is
    // not even sent, which saves another full wait.
    if (standard && !personnel_sans_reponse && inscription::inscrire_compte_standard(pilote, coeur, *standard, attente))
        reponse_recue = true;
    // A refused personal account followed by an unanswered switchboard account still gives false,
    // since reponse_recue is already true; only silence on everything sent stops the engine.
    muet = !reponse_recue;
    etat_interface::publier_etat(*coeur);
    // An engine that answered none of its accounts is stopped: the end of its connection comes
    // through the pump below like any stop, and the next engine starts after the wait.
    if (muet) pilote->arreter_moteur();

    for (;;) {
        auto evenement = evenements.recevoir();
        // An ended channel yields nothing and counts as a stop, like a MoteurArrete event.
        if (!evenement) return Issue::Redemarrer;
        {
            // Compared after each event is received: events of an engine that has been replaced
            // are dropped instead of changing the newer run's state.
            std::lock_guard verrou(coeur->verrou);
            if (coeur->etat.generation_demarrage != generation) return Issue::Fin;
        }
        // Read before the event is moved into the handler, which still gets the stop event before
        // the pass ends.
        const bool arrete = std::holds_alternative<moteur::protocole::MoteurArrete>(*evenement);
        evenements::traiter_evenement_moteur(coeur, std::move(*evenement));
        if (arrete) return Issue::Redemarrer;
    }
}

}  // namespace

// Counts of 0 and 1 give 3 s, 2 gives 6, 3 gives 12, 4 gives 24 and 5 gives 48; 6 would give 96
// and is cut to 60. The loop ends once the maximum is reached, so a large count cannot overflow
// the delay.
std::chrono::seconds delai_redemarrage(unsigned sans_reponse) {
    auto delai = DELAI_REDEMARRAGE;
    for (unsigned i = 1; i < sans_reponse && delai < DELAI_REDEMARRAGE_MAX; ++i) delai *= 2;
    return std::min(delai, DELAI_REDEMARRAGE_MAX);
}

std::optional<Relance> passe_superviseur(const std::shared_ptr<Coeur>& coeur, unsigned& sans_reponse,
                                         std::chrono::milliseconds attente_reponse) {
    Relance relance;
    bool muet = false;
    if (une_passe(coeur, relance.pilote, relance.generation, muet, attente_reponse) == Issue::Fin) return std::nullopt;
    // One answering run clears the streak: after two silent runs the wait is 6 s, after an
    // answering one it is back to 3 s.
    sans_reponse = muet ? sans_reponse + 1 : 0;
    relance.attente = delai_redemarrage(sans_reponse);
    if (muet) {
        // The stop that followed said the engine stopped; what the user must know is that it
        // never answered, and is started again only after the wait.
        {
            std::lock_guard verrou(coeur->verrou);
            auto& etat = coeur->etat;
            // Overtaken: the statuses belong to the newer run. The relance is still returned, and
            // demarrer_moteur ends on the same comparison after its waits.
            if (etat.generation_demarrage != relance.generation) return relance;
            if (etat.compte_sip_configure) {
                etat.inscription_etat = EtatInscription::MoteurAbsent;
                etat.inscription_detail = std::string(inscription::MOTEUR_SANS_REPONSE);
            }
            if (etat.standard.configure) {
                etat.standard.etat = EtatInscription::MoteurAbsent;
                etat.standard.detail = std::string(inscription::MOTEUR_SANS_REPONSE);
            }
        }
        etat_interface::publier_etat(*coeur);
    }
    return relance;
}

void demarrer_moteur(std::shared_ptr<Coeur> coeur, std::chrono::milliseconds attente_reponse) {
    unsigned sans_reponse = 0;
    for (;;) {
        auto relance = passe_superviseur(coeur, sans_reponse, attente_reponse);
        if (!relance) return;

        if (coeur->taches.attendre_arret(relance->attente)) return;
        // Comes before the slot is emptied and `relance` goes out of scope, since dropping the
        // last handle would kill the group while it may still be un-registering.
        if (attendre_fin_moteur_precedent(*coeur)) return;
        {
            // One hold for the check and the release: a newer run may install its handle the
            // moment the lock is free, and only this run's own handle may leave the slot here.
            std::lock_guard verrou(coeur->verrou);
            if (coeur->etat.generation_demarrage != relance->generation) return;
            if (pilote_de(coeur->etat) == relance->pilote) coeur->etat.moteur.reset();
        }
    }
}

void lancer_superviseur(std::shared_ptr<Coeur> coeur, std::chrono::milliseconds attente_reponse) {
    // Bound first, as the capture below empties `coeur`; mutable then lets the task pass its own
    // pointer on by move.
    auto& taches = coeur->taches;
    taches.lancer([coeur = std::move(coeur), attente_reponse]() mutable {
        demarrer_moteur(std::move(coeur), attente_reponse);
    });
}

bool redemarrer_moteur(const std::shared_ptr<Coeur>& coeur) {
    {
        std::lock_guard verrou(coeur->verrou);
        // An open call is one without an end. The pending flag is set in the same hold as this
        // test, so the last call cannot end between the two.
        const bool appel_ouvert = std::ranges::any_of(coeur->etat.appels, [](const auto& a) { return !a.fin; });
        if (appel_ouvert) {
            coeur->etat.redemarrage_en_attente = true;
            return false;
        }
    }
    // The current run is not stopped here: the new pass retires its engine and overtakes it
    // through the generation.
    lancer_superviseur(coeur);
    return true;
}

MoteurRetire retirer_moteur(coeur::EtatCoeur& etat) {
    ++etat.generation_demarrage;
    MoteurRetire retire;
    // Moving out leaves a null pointer inside the optional, so the reset is what makes the slot
    // read as empty. With no engine, the generation is still raised and the calls are still
    // closed.
    if (etat.moteur) retire.pilote = std::move(*etat.moteur);
    etat.moteur.reset();
    retire.actions = machine::fermer_appels_moteur(etat, commun::temps::maintenant());
    return retire;
}

void arreter_moteur_retire(const std::shared_ptr<Coeur>& coeur, MoteurRetire retire,
                           std::optional<std::chrono::milliseconds> attente) {
    // Call endings are carried out and published first, even when no engine ran, so that the wait
    // below does not delay them.
    if (!retire.actions.empty()) {
        actions::executer_actions(coeur, std::move(retire.actions));
        etat_interface::publier_etat(*coeur);
    }
    if (!retire.pilote) return;
    if (!attente) {
        retire.pilote->arreter_moteur();
        return;
    }
    retire.pilote->arreter_moteur_et_attendre(*attente);
    retire.pilote.reset();
    actions::Actions remises;
    {
        // Reached only on the waiting path: without the wait the engine may still be writing its
        // recordings, so the early return above hands none over.
        std::lock_guard verrou(coeur->verrou);
        remises = machine::remettre_enregistrements(coeur->etat.appels);
    }
    if (remises.empty()) return;
    actions::executer_actions(coeur, std::move(remises));
    etat_interface::publier_etat(*coeur);
}

void ecrire_sonnerie(Coeur& coeur) {
    // Taken before the main mutex, which is passed on unlocked with references to the state it
    // guards; a caller must therefore not hold the main lock.
    std::lock_guard ecriture(coeur.ecriture_sonnerie);
    moteur::tonalites::ecrire_sonnerie_moteur(coeur.verrou, coeur.etat.reglages, coeur.etat.dossier_tonalites,
                                              coeur.etat.derniere_sonnerie_ecrite);
}

std::optional<std::string> identifiant_instance(std::string_view identifiant) {
    std::string_view corps = identifiant;
    // The length picks the form: 45 is the 9 characters of the prefix plus 36, and 38 is 36 in
    // braces. Both then go through the 36-character check below; braces around 32 bare digits (34
    // characters) are refused.
    if (corps.size() == 45) {
        std::string prefixe(corps.substr(0, 9));
        // std::tolower is undefined for a negative char, hence the cast through unsigned char.
        for (char& c : prefixe) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefixe != "urn:uuid:") return std::nullopt;
        corps.remove_prefix(9);
    } else if (corps.size() == 38) {
        if (corps.front() != '{' || corps.back() != '}') return std::nullopt;
        corps = corps.substr(1, 36);
    }
    std::string chiffres;
    if (corps.size() == 36) {
        for (std::size_t i = 0; i < corps.size(); ++i) {
            const bool tiret = i == 8 || i == 13 || i == 18 || i == 23;
            // A hyphen is required at 8, 13, 18 and 23 and a hexadecimal digit everywhere else, so
            // exactly 32 digits are collected.
            if (tiret ? corps[i] != '-' : !est_hexa(corps[i])) return std::nullopt;
            if (!tiret) chiffres += corps[i];
        }
    } else if (corps.size() == 32) {
        for (char c : corps)
            if (!est_hexa(c)) return std::nullopt;
        chiffres = corps;
    } else {
        return std::nullopt;
    }
    for (char& c : chiffres) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // There are 32 digits here, so no cut starts past the end: 00112233445566778899AABBCCDDEEFF
    // becomes 00112233-4455-6677-8899-aabbccddeeff.
    return chiffres.substr(0, 8) + "-" + chiffres.substr(8, 4) + "-" + chiffres.substr(12, 4) + "-" +
           chiffres.substr(16, 4) + "-" + chiffres.substr(20);
}

}  // namespace quorlin::coeur::superviseur
