#pragma once
// The engine handle: the only way the core reaches the running engine. It sends the core's
// commands through the control connection and stops the baresip child, politely with "quit",
// then by force. Shared by every holder; releasing the last one stops the engine.

#include "commun/resultat.hpp"
#include "commun/taches.hpp"
#include "moteur/commandes.hpp"
#include "moteur/connexion.hpp"
#include "moteur/protocole.hpp"
#include "plateforme/processus.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorlin::moteur::pilote {

class PiloteMoteur {
public:
    virtual ~PiloteMoteur() = default;

    virtual commandes::ReponseMoteur envoyer_commande(commandes::CommandeMoteur commande) = 0;
    // Stops without waiting: "quit", then the child is killed if it still runs a second later.
    virtual void arreter_moteur() = 0;
    // Stops and blocks the calling thread: "quit", up to `delai` for the child to end, then a kill
    // and up to one more second.
    virtual void arreter_moteur_et_attendre(std::chrono::milliseconds delai) = 0;

    // Network operations that only other platforms carry out; here they answer at once and the
    // core takes its default branch.
    virtual bool reseau_change(const std::optional<std::string>& adresse_locale);
    virtual bool reinscrire_pendant_sonnerie(const std::optional<std::string>& adresse_locale);
    virtual bool sonder_flux_sip(const std::string& compte, const std::string& adresse);
    virtual std::uint8_t etat_sonde_flux();
    virtual bool reinscrire_connexions_neuves(const std::optional<std::string>& adresse_locale);
};

// The handle of one baresip process and its control connection.
class MoteurBaresip final : public PiloteMoteur {
public:
    MoteurBaresip(std::filesystem::path dossier,
                  connexion::EmetteurRequetes requetes,
                  plateforme::processus::Enfant processus);
    // Stops the engine (without waiting), then lets its way to the connection go, which ends
    // the connection.
    ~MoteurBaresip() override;
    MoteurBaresip(const MoteurBaresip&) = delete;
    MoteurBaresip& operator=(const MoteurBaresip&) = delete;

    commandes::ReponseMoteur envoyer_commande(commandes::CommandeMoteur commande) override;
    void arreter_moteur() override;
    void arreter_moteur_et_attendre(std::chrono::milliseconds delai) override;

    // Common first step of every stop: queues "quit" (its reply is not awaited), takes the child
    // out of the handle and deletes "baresip.pid". Only the first stop gets the child.
    std::optional<plateforme::processus::Enfant> demander_arret_moteur();

private:
    std::filesystem::path dossier_;
    std::mutex verrou_processus_;
    std::optional<plateforme::processus::Enfant> processus_;   // released after requetes_
    connexion::EmetteurRequetes requetes_;
};

// ---- Starting an engine ------------------------------------------------------------------------

// The engine program: QUORLIN_BARESIP when set and not empty, else `a_cote` (the program beside
// the application).
std::filesystem::path executable_moteur(const char* variable, const std::filesystem::path& a_cote);

// "moteur SIP introuvable (<path>)" unless `executable` is an absolute path to a regular file
// we may execute.
commun::Resultat<void> verifier_executable_moteur(const std::filesystem::path& executable);

struct MoteurDemarre {
    std::shared_ptr<MoteurBaresip> pilote;
    commun::taches::Recepteur<protocole::EvenementMoteur> evenements;
};

// Starts the engine on its folder ("-f" and the folder), records its process id, connects to
// its control port and starts the connection task. Failures, in order: the executable check,
// "démarrage du moteur SIP impossible : " and the system's text, connexion::MOTEUR_MUET (the
// child is then stopped).
commun::Resultat<MoteurDemarre> demarrer_moteur_baresip(
    const std::filesystem::path& executable, const std::filesystem::path& dossier,
    std::uint16_t port_controle, connexion::OptionsConnexion options = {});

}  // namespace quorlin::moteur::pilote
