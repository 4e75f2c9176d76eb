#pragma once
// The core's orders to the engine. The core never writes baresip command texts itself: each
// `CommandeMoteur` becomes the one or two control commands that carry it out, queued as one
// request on the control connection. Orders aimed at one call among several first make it the
// engine's current call with "callfind".

#include "commun/taches.hpp"
#include "moteur/connexion.hpp"
#include "moteur/protocole.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorlin::moteur::commandes {

struct AjouterCompte {
    std::string ligne;   // a complete account line
};
struct RetirerCompte {
    std::string compte;
};
struct ReglerStunCompte {
    std::string compte;
    std::optional<std::string> serveur;
};
struct RetirerTousComptes {};
struct Numeroter {
    std::string cible;
};
struct Accepter {
    std::string idMoteur;
};
struct RaccrocherAppel {
    std::string idMoteur;
};
struct RefuserOccupe {
    std::string idMoteur;
};
struct RaccrocherRemplace {
    std::string idMoteur;
};
struct Reinscrire {
    std::uint32_t intervalle = 0;
    std::uint64_t indice = 0;
};
struct MettreEnAttente {
    std::string idMoteur;
    bool enAttente = true;
};
struct CouperMicro {
    std::string idMoteur;
    bool muet = true;
};
struct EnvoyerTonalites {
    std::string idMoteur;
    std::string chiffres;
};
struct TransfererAveugle {
    std::string idMoteur;
    std::string cible;
};
struct DebuterTransfertAssiste {
    std::string idMoteur;
    std::string cible;
};
struct ExecuterTransfertAssiste {
    std::string idMoteur;
};
struct AbandonnerTransfertAssiste {};
struct ReunirAppels {};
struct ReglerNePasDeranger {
    bool actif = false;
};
struct ReglerRenvoi {
    std::optional<std::string> cible;
};
struct ChoisirMicro {
    std::string peripherique;   // audio device id
};
struct ChoisirSortieAudio {
    std::string peripherique;
};
struct LireStatistiquesAudio {
    std::string idMoteur;
};

using CommandeMoteur =
    std::variant<AjouterCompte, RetirerCompte, ReglerStunCompte, RetirerTousComptes, Numeroter,
                 Accepter, RaccrocherAppel, RefuserOccupe, RaccrocherRemplace, Reinscrire,
                 MettreEnAttente, CouperMicro, EnvoyerTonalites, TransfererAveugle,
                 DebuterTransfertAssiste, ExecuterTransfertAssiste, AbandonnerTransfertAssiste,
                 ReunirAppels, ReglerNePasDeranger, ReglerRenvoi, ChoisirMicro, ChoisirSortieAudio,
                 LireStatistiquesAudio>;

using connexion::ReponseMoteur;

// The control commands that carry `commande`, in the order they are written.
std::vector<protocole::CommandeControle> commandes_controle(const CommandeMoteur& commande);

// Queues the commands of `commande` as one request. Never fails and never waits: once the
// connection has ended the answer is connexion::MOTEUR_ARRETE, at once.
ReponseMoteur traduire_commande_moteur(const connexion::EmetteurRequetes& requetes,
                                       CommandeMoteur commande);

// Queues a request of ready-made control commands (the stop's "quit").
ReponseMoteur envoyer_requete(const connexion::EmetteurRequetes& requetes,
                              std::vector<protocole::CommandeControle> commandes);

}  // namespace quorlin::moteur::commandes
