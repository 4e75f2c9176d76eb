/*
 * Translates each engine order into the text commands of the control connection and queues them as
 * one request. The variant is visited by a set of lambdas, one per order type, each returning its
 * list of name and parameter pairs. Orders that act on the current call go through sur_appel,
 * which puts callfind first, while accept, hangup, hold and resume carry the call id themselves.
 * The mapping keeps no state; queueing and the answer belong to the emitter it is given.
 */
#include "moteur/commandes.hpp"

#include "moteur/configuration.hpp"

#include <fmt/format.h>

#include <utility>

namespace quorlin::moteur::commandes {

namespace {

using protocole::CommandeControle;
using Liste = std::vector<CommandeControle>;

// Gathers the lambdas given to std::visit into one object whose call operators overload each
// other. Without the using line the inherited operators would be ambiguous. A new CommandeMoteur
// alternative with no matching lambda fails to compile.
template <class... F>
struct Surcharges : F... {
    using F::operator()...;
};

// An account is named by its address alone: what follows the first ";" are URI parameters.
std::string adresse_seule(const std::string& compte) { return compte.substr(0, compte.find(';')); }

// Makes the call current, then runs the command on it.
Liste sur_appel(const std::string& idMoteur, std::string nom, std::string parametres) {
    // The order matters: the second command carries no call id and acts on whichever call is
    // current when it runs.
    return {{"callfind", idMoteur}, {std::move(nom), std::move(parametres)}};
}

}  // namespace

std::vector<CommandeControle> commandes_controle(const CommandeMoteur& commande) {
    return std::visit(
        Surcharges{
            [](const AjouterCompte& c) -> Liste { return {{"uanew", c.ligne}}; },
            [](const RetirerCompte& c) -> Liste { return {{"uadel", adresse_seule(c.compte)}}; },
            [](const ReglerStunCompte& c) -> Liste {
                std::string parametres = adresse_seule(c.compte);
                // Account "sip:a@b;transport=udp" with server "s" gives "sip:a@b s"; with no
                // server the parameter is "sip:a@b" alone.
                if (c.serveur) parametres += " " + *c.serveur;
                return {{"uastun", std::move(parametres)}};
            },
            [](const RetirerTousComptes&) -> Liste { return {{"uadelall", ""}}; },
            [](const Numeroter& c) -> Liste { return {{"dial", c.cible}}; },
            [](const Accepter& c) -> Liste { return {{"accept", c.idMoteur}}; },
            [](const RaccrocherAppel& c) -> Liste { return {{"hangup", c.idMoteur}}; },
            [](const RefuserOccupe& c) -> Liste {
                // 486 is SIP's Busy Here, stated explicitly where RaccrocherAppel leaves the
                // status to the engine.
                return {{"hangup", c.idMoteur + " scode=486 reason=Busy"}};
            },
            [](const RaccrocherRemplace& c) -> Liste {
                return {{"hangup", c.idMoteur + " scode=487 reason=Replaced"}};
            },
            [](const Reinscrire& c) -> Liste {
                // Interval first, then index: 3600 and 2 give "uareg 3600 2".
                return {{"uareg", std::to_string(c.intervalle) + " " + std::to_string(c.indice)}};
            },
            [](const MettreEnAttente& c) -> Liste {
                return {{c.enAttente ? "hold" : "resume", c.idMoteur}};
            },
            [](const CouperMicro& c) -> Liste { return sur_appel(c.idMoteur, "mute", c.muet ? "yes" : "no"); },
            [](const EnvoyerTonalites& c) -> Liste { return sur_appel(c.idMoteur, "sndcode", c.chiffres); },
            [](const TransfererAveugle& c) -> Liste { return sur_appel(c.idMoteur, "transfer", c.cible); },
            [](const DebuterTransfertAssiste& c) -> Liste {
                return sur_appel(c.idMoteur, "atransferstart", c.cible);
            },
            [](const ExecuterTransfertAssiste& c) -> Liste {
                return sur_appel(c.idMoteur, "atransferexec", "");
            },
            [](const AbandonnerTransfertAssiste&) -> Liste { return {{"atransferabort", ""}}; },
            [](const ReunirAppels&) -> Liste { return {{"conference", ""}}; },
            [](const ReglerNePasDeranger& c) -> Liste { return {{"dnd", c.actif ? "yes" : "no"}}; },
            [](const ReglerRenvoi& c) -> Liste { return {{"cfu", c.cible.value_or("")}}; },
            [](const ChoisirMicro& c) -> Liste { return {{"ausrc", fmt::format("{},{}", configuration::PILOTE_AUDIO, c.peripherique)}}; },
            [](const ChoisirSortieAudio& c) -> Liste { return {{"auplay", fmt::format("{},{}", configuration::PILOTE_AUDIO, c.peripherique)}}; },
            [](const LireStatistiquesAudio& c) -> Liste {
                return sur_appel(c.idMoteur, "audio_debug", "");
            },
        },
        commande);
}

ReponseMoteur envoyer_requete(const connexion::EmetteurRequetes& requetes,
                              std::vector<CommandeControle> commandes) {
    return requetes.demander(std::move(commandes));
}

ReponseMoteur traduire_commande_moteur(const connexion::EmetteurRequetes& requetes,
                                       CommandeMoteur commande) {
    return envoyer_requete(requetes, commandes_controle(commande));
}

}  // namespace quorlin::moteur::commandes
