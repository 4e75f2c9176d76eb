#pragma once
// A peer's phone on loopback: the engine stand-in over its own Debian baresip, driven directly
// through its control port by a plain control client, so that a test can act as the other party
// of a call and look at every frame the stand-in sends.
//
//   faux::Correspondant bob;
//   bob.inscrire("bob", "127.0.0.1:" + std::to_string(registraire.port()));
//   const auto entrant = bob.evenement("CALL_INCOMING");
//   bob.commande("accept", entrant.value("id", ""));

#include "faux/attente.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/port_tenu.hpp"
#include "moteur/connexion.hpp"
#include "plateforme/processus.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

namespace quorlin::faux {

class Correspondant {
public:
    // Nothing here measures speed: the suite's one bound.
    static constexpr std::chrono::seconds DELAI = essais::ATTENTE_MAX;

    struct Reponse {
        bool ok = false;
        std::string data;
    };

    static std::filesystem::path executable();

    // Starts the stand-in on a fresh engine folder and connects to it; std::runtime_error when
    // it cannot. With `enregistrement`, every call is recorded into enregistrements(). With a
    // `tonalite` (Hz), the peer sends that sine, so that who hears it can be told apart. Without
    // `conference`, the engine has no conference mix (the core's "mixminus" left out).
    explicit Correspondant(bool enregistrement = false, int tonalite = 0, bool conference = true);

    plateforme::processus::Enfant& processus() { return processus_; }
    std::uint16_t port() const { return port_; }   // the control port
    std::filesystem::path enregistrements() const { return donnees_ / "enregistrements-en-cours"; }
    std::filesystem::path dossier_moteur() const { return donnees_ / "moteur"; }

    // Sends one command without waiting; its token.
    std::string envoyer(const std::string& nom, const std::string& parametres = "");
    // Sends one command and waits for its reply.
    Reponse commande(const std::string& nom, const std::string& parametres = "");

    // The first event (in arrival order) that `choisir` accepts; those before it stay. Null when
    // none came within DELAI.
    nlohmann::json evenement(const std::function<bool(const nlohmann::json&)>& choisir,
                             std::chrono::milliseconds delai = DELAI);
    nlohmann::json evenement(const std::string& type, const std::string& id = "");
    // The file its engine records a call's received side into, from the recording events that
    // came within `delai` (and any right after them): the engine starts a new one each time the
    // call's media is set up again (a hold, a resume), the latest being the one to read. `actuel`
    // when none came.
    std::filesystem::path dernier_recu(std::filesystem::path actuel, std::chrono::milliseconds delai);
    // Every event received so far, in order.
    const std::deque<nlohmann::json>& recus() const { return tous_; }

    // Two round trips through the engine: every SIP request that reached it before this call has
    // been handled, and the events it gave are among recus().
    void synchroniser();
    // Whether the call `id` was offered media again (a re-INVITE, a hold or a resume) after its
    // event `apres` of recus() (the last one alike).
    bool reoffert_apres(const nlohmann::json& apres, const std::string& id) const;

    // Registers `utilisateur` (password "secret-" + utilisateur) with the registrar of `domaine`
    // and waits for the engine to say so. With `codecs` (an account's audio_codecs list), its
    // calls offer and accept only those.
    void inscrire(const std::string& utilisateur, const std::string& domaine, const std::string& codecs = "");

private:
    // One start on a port chosen anew; false when the stand-in ended before its port answered.
    bool demarrer(bool enregistrement, int tonalite, bool conference);
    bool lire(std::chrono::steady_clock::time_point fin);

    DossierTemporaire donnees_;
    plateforme::processus::Enfant processus_;
    moteur::connexion::Flux flux_;
    std::uint16_t port_ = 0;
    PortTenu port_tenu_;
    std::string tampon_;
    std::deque<nlohmann::json> reponses_, evenements_, tous_;
    int compteur_ = 0;
};

// The engine's call id in the reply to "dial" ("call id: …"), or empty.
std::string id_de_numerotation(const Correspondant::Reponse& reponse);

}  // namespace quorlin::faux
