#pragma once
// The personal space of this installation between commands and between runs: the managed state
// `EtatE2e` with its two locks (the pending device link, then the opened space, always in that
// order) and its reset generation; the two encrypted files of the folder "e2e", etat.bin (the
// opened space) and attente.bin (a device waiting to be linked), whose keys the vault entry
// `cle-e2e` holds, and the sealed parts of the history beside etat.bin; the command frame every
// command on the opened space follows (lock, load, work, save); and the local wipe.
//
// A file's key turns over at every write, and the key that opens the file on disk is never
// dropped before the file written with the new one is in place: a crash or a failure at any step
// leaves a file that opens.

#include "chiffrement_perso/appareil.hpp"
#include "coffre/coffre.hpp"
#include "commun/crypto.hpp"
#include "commun/resultat.hpp"
#include "e2e/transport.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin::commun::http {
class Client;
}

namespace quorlin::e2e::etat {

using perso::appareil::ContexteAppareil;
using perso::appareil::MessageLocal;
using perso::client::ClientPerso;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view VERROUILLE = "état e2e verrouillé";
inline constexpr std::string_view NON_OUVERT = "Espace Personnel non ouvert sur cet appareil.";
inline constexpr std::string_view ILLISIBLE = "État de l'espace Personnel illisible sur cet appareil.";
inline constexpr std::string_view REINITIALISE =
    "L'espace Personnel a été réinitialisé sur cet appareil : recommencez.";
inline constexpr std::string_view CLE_CORROMPUE = "clé e2e corrompue";
inline constexpr std::string_view ETAT_BIN = "etat.bin";
inline constexpr std::string_view ATTENTE_BIN = "attente.bin";

// The opened space: the device context and what the long synchronisation keeps beside it (never
// saved; empty whenever a space is loaded or created).
struct EspaceOuvert {
    ContexteAppareil contexte;
    std::optional<Instant> derniere_actualisation_annuaire;
    std::map<std::string, Instant> conversations_en_pause;
};

// A device of an account that already has devices, waiting for another one to add it.
struct AttenteLiaison {
    ClientPerso client;
    std::string demande;
};

struct EtatE2e {
    EtatE2e(std::filesystem::path dossier_e2e, std::shared_ptr<coffre::coffre::Coffre> coffre_)
        : dossier(std::move(dossier_e2e)), coffre(std::move(coffre_)) {}
    EtatE2e(const EtatE2e&) = delete;
    EtatE2e& operator=(const EtatE2e&) = delete;

    const std::filesystem::path dossier;
    const std::shared_ptr<coffre::coffre::Coffre> coffre;

    std::mutex verrou_liaison;
    std::optional<AttenteLiaison> attente;  // under verrou_liaison

    std::mutex verrou_etat;
    std::optional<EspaceOuvert> espace;  // under verrou_etat

    std::atomic<std::uint64_t> generation{0};

    // The monotonic clock of the long synchronisation; tests move it.
    std::function<Instant()> horloge = [] { return std::chrono::steady_clock::now(); };

    // The long synchronisation's own client, made on first use.
    std::shared_ptr<commun::http::Client> client_long();

private:
    std::once_flag client_long_fait_;
    std::shared_ptr<commun::http::Client> client_long_;
};

// `cle-e2e`: the key of the last file written and the one before it.
struct ClesE2e {
    std::optional<commun::crypto::OctetsSecrets> courant;
    std::optional<commun::crypto::OctetsSecrets> precedent;
};
commun::Resultat<ClesE2e> lire_cles_e2e(coffre::coffre::Coffre& coffre);

// Encrypts and writes one file of the folder under a fresh key. One write of the vault, before
// the file: the fresh key as `courant`, the key that opens the file in place as `precedent`.
commun::Resultat<void> ecrire_fichier_e2e(const std::filesystem::path& dossier, coffre::coffre::Coffre& coffre,
                                          std::string_view clair, std::string_view nom);
// The plaintext of a file of the folder; `absent` when it does not exist. A file no key opens is
// moved aside (etat.illisible) and answered ILLISIBLE.
commun::Resultat<std::string> lire_fichier_e2e(const std::filesystem::path& dossier, coffre::coffre::Coffre& coffre,
                                               std::string_view nom, std::string_view absent);
commun::Resultat<std::string> lire_etat_e2e(EtatE2e& etat);
// etat.bin is on disk: a space was opened on this installation.
bool etat_enregistre(const EtatE2e& etat);

// Messages and proofs as the page and etat.bin hold them.
nlohmann::ordered_json serialiser_preuve(const std::optional<perso::charge::Preuve>& preuve);
nlohmann::ordered_json serialiser_message_local(const MessageLocal& message);
nlohmann::ordered_json serialiser_messages_locaux(std::span<const MessageLocal> messages);
// An array of messages read back as etat.bin holds them; none when it is not an array or any
// message does not read.
std::optional<std::vector<MessageLocal>> lire_messages_locaux(const nlohmann::json& liste);

// At most what one file of the history (etat.bin in its single-list form, or one part) keeps, its
// JSON text counted at its largest: each file must stay within what its reader accepts, with room
// for the client. Beyond it the oldest messages are left out of that file; the parts together
// keep the whole history.
inline constexpr std::size_t HISTORIQUE_MAX_OCTETS = 256u << 20;

// The history beside etat.bin: once the messages etat.bin carries reach this size (their JSON
// counted at its largest), they are sealed into a file of their own ("historique-" and a random
// name), written once under a key that only etat.bin holds; etat.bin then names that file and
// carries only the messages after it. A save thus writes the client, the cursors and at most
// about this much of the history, however long the history is.
inline constexpr std::size_t TRANCHE_OCTETS = 256u << 10;
inline constexpr std::string_view PREFIXE_TRANCHE = "historique-";

// The plaintext of etat.bin with the whole history in it, and the space rebuilt from a plaintext
// (without save hook, nor the sealed parts of the history).
std::string serialiser_persiste(const ContexteAppareil& contexte,
                                std::size_t historique_max = HISTORIQUE_MAX_OCTETS);
perso::erreurs::ResultatPerso<ContexteAppareil> restaurer_etat_e2e(std::string_view clair,
                                                                   perso::appareil::TransportE2e transport);

// The space rebuilt from etat.bin's plaintext, the sealed parts of its history read back from the
// folder (a part that does not read is set aside, its messages missing), its save hook installed.
// Parts that etat.bin does not name (a save stopped before etat.bin was in place) are removed.
perso::erreurs::ResultatPerso<ContexteAppareil> restaurer_espace_e2e(EtatE2e& etat, std::string_view clair,
                                                                     perso::appareil::TransportE2e transport);

// The save hook: etat.bin in this state's folder with its vault, and the sealed parts of the
// history beside it. Installed on a new space, no part is known yet. A deferred save is read from
// the space at once and written by a thread of its own; the next save, and the end of the space,
// wait for it. `historique_max` bounds each file of the history as `HISTORIQUE_MAX_OCTETS` does.
void installer_rappel_sauvegarde(EtatE2e& etat, ContexteAppareil& contexte,
                                 std::size_t historique_max = HISTORIQUE_MAX_OCTETS);
// Saves through the context's hook when it has one, else as a new space's hook would.
commun::Resultat<void> enregistrer_etat_e2e(EtatE2e& etat, const ContexteAppareil& contexte);

// Makes a newly opened space current, unless a wipe moved the generation since `generation`:
// saves it, then writes `session` to `session-e2e` when given, under both locks.
commun::Resultat<void> installer_etat_e2e(EtatE2e& etat, std::uint64_t generation, ContexteAppareil contexte,
                                          const std::optional<std::string>& session);
// Records a pending link the same way (attente.bin, then `session`).
commun::Resultat<void> enregistrer_attente_e2e(EtatE2e& etat, std::uint64_t generation, ClientPerso client,
                                               std::string demande, const std::optional<std::string>& session);

// The loading step of the frame, state lock held: etat.bin, the stored session's transport, the
// client. Nothing is kept on failure.
commun::Resultat<void> charger_contexte_e2e(EtatE2e& etat);

// The command frame: state lock for the whole body, the space loaded when needed, the work, then
// etat.bin saved whatever the work's outcome (a failed save is the answer).
template <class T, class F>
commun::Resultat<T> executer_sur_espace(EtatE2e& etat, F&& travail) {
    std::lock_guard verrou(etat.verrou_etat);
    if (!etat.espace)
        if (auto charge = charger_contexte_e2e(etat); !charge) return commun::erreur(std::move(charge).erreur());
    commun::Resultat<T> issue = travail(*etat.espace);
    if (auto sauve = enregistrer_etat_e2e(etat, etat.espace->contexte); !sauve)
        return commun::erreur(std::move(sauve).erreur());
    return issue;
}

// The local wipe: memory, both files and the history's parts, then `cle-e2e` and `session-e2e`.
commun::Resultat<void> e2e_effacer_local(EtatE2e& etat);

}  // namespace quorlin::e2e::etat
