#pragma once
// The translation at the heart of the engine stand-in: commands from the core become the
// commands Debian's baresip 1.0.0 understands, and that baresip's events become those the core
// expects. Pure state: bytes and JSON in, frames and commands out; the sockets, the child process
// and the files are main.cpp's.
//
// What 1.0.0 lacks and the stand-in supplies:
// - the new call's id in the reply to "dial" and a CALL_OUTGOING event before the call's others;
// - commands aimed at the named call ("hangup" and the like act on the current call in 1.0.0, so
//   each is preceded by "callfind"), and a refusal for an unknown call;
// - a hold that only the core lifts: holding, resuming and answering go through the commands of
//   the preloaded guard (garde_attente.c), as 1.0.0 resumes its own holds when another call ends;
//   those name their call themselves, so that no call arriving meanwhile is taken for it;
// - the real outcome of a hold or a resume: the peer's final answer to its re-INVITE, read from
//   the SIP trace (1.0.0 keeps it to itself); refused, the streams go back as they were and the
//   core is told why; the call ending first answers it too;
// - "mute yes|no" as a state (1.0.0 only toggles);
// - "uadelall", "uareg" and "uastun" built from "uadel" and "uanew";
// - "dnd": incoming calls refused here at once, before they ring; the core is still told of the
//   call and of its end (it keeps a missed call for it), and its own refusal of it is taken as done;
// - CALL_HOLD/CALL_RESUME when the peer's offer changes the media direction (read from the
//   SIP trace, see trace_sip.hpp);
// - MODULE events for the per-call recording files: our recording module (enregistrement.c)
//   reports each file by its name alone, on the audio-error event, and the core is told of it
//   with its path in the core's folder;
// - "conference", from a module of ours (conference.c) when it could be built, refused otherwise.

#include "trace_sip.hpp"

#include "moteur/protocole.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::relais {

// Texts of the refusals for what 1.0.0 cannot do at all.
inline constexpr std::string_view REFUS_CONFERENCE = "conférence non prise en charge par ce moteur SIP";
inline constexpr std::string_view REFUS_RENVOI = "renvoi d'appel non pris en charge par ce moteur SIP";
inline constexpr std::string_view REFUS_TRANSFERT_ASSISTE =
    "transfert assisté non pris en charge par ce moteur SIP";
inline constexpr std::string_view REFUS_PERIPHERIQUE = "aucun périphérique audio sur cette machine";
// A hold or a resume of a call still ringing or being placed: nothing is touched.
inline constexpr std::string_view REFUS_ATTENTE_NON_ETABLI =
    "l'appel n'est pas encore établi : il ne peut être ni mis en attente ni repris";
inline constexpr std::string_view SANS_APPEL_COURANT = "no active call\n";
// A second hold or resume while the peer has not answered the first.
inline constexpr std::string_view REFUS_ATTENTE_EN_COURS =
    "la mise en attente ou la reprise précédente de cet appel attend encore la réponse du correspondant";

// The refusal of a hold (`tenir`) or of a resume by the peer, with its status line.
std::string texte_attente_refusee(bool tenir, int code, std::string_view raison);
// The call ended before the peer answered the hold or the resume.
std::string texte_attente_sans_reponse(bool tenir);

// A call id unknown to the engine, worded as 1.0.0 words it.
std::string texte_appel_introuvable(std::string_view id);

// What the translation asks the caller to do, in order.
struct Sorties {
    std::vector<std::string> vers_coeur;   // JSON payloads (replies and events) for the core
    std::vector<moteur::protocole::CommandeControle> vers_moteur;   // at most one at a time
};

// The account's address of record: the URI between "<" and ">" (or the line's start) up to its
// first ";".
std::string aor_de_ligne(std::string_view ligne);
// The line with its parameter `nom` set to `valeur` (appended when missing), or removed when
// `valeur` is none. Parameters are the ";name=value" pieces after the address.
std::string regler_parametre_compte(std::string_view ligne, std::string_view nom,
                                    const std::optional<std::string>& valeur);

class Relais {
public:
    struct Options {
        bool audio_silencieux = false;   // no sound card: device switches are refused
        bool conference = false;         // our conference module is loaded into baresip
        // The core's folder, where our recording module writes; none when nothing records.
        std::optional<std::filesystem::path> dossier_enregistrements{};
    };

    Relais() = default;
    explicit Relais(Options options) : options_(std::move(options)) {}

    // A command frame from the core.
    Sorties commande_coeur(const std::string& token, const std::string& nom, const std::string& parametres);
    // A frame from baresip (reply or event), as its JSON payload.
    Sorties trame_moteur(std::string_view payload);
    // Bytes of baresip's standard output (its SIP trace): the peer's answer to a hold or a
    // resume may be among them.
    Sorties trace(std::string_view octets);

    bool ne_pas_deranger() const { return ne_pas_deranger_; }
    const TraceSip& trace_sip() const { return trace_; }

private:
    struct Appel {
        std::string id;
        bool sortant = false;
        bool etabli = false;
        bool muet = false;
        bool attente_distante = false;
        bool ignore = false;          // refused under do-not-disturb: no command of the core reaches it
        std::string compte, distant;
    };
    struct Fin {
        bool ok;
        std::string data;
    };
    // One baresip command and what its reply decides: a final answer, or nothing to go on.
    struct Etape {
        moteur::protocole::CommandeControle commande;
        std::function<std::optional<Fin>(const moteur::protocole::ReponseControle&)> apres;
        bool refus_accepte = false;   // `apres` also decides on a refusal
    };
    struct Operation {
        std::optional<std::string> token;   // none: the stand-in's own (no reply to the core)
        std::deque<Etape> etapes;
        bool retient_evenements = false;    // a dial: the new call's events wait for its id
        std::vector<std::string> avant_reponse;   // events to send just before the reply
        std::optional<Fin> immediate;   // answered without asking baresip
        std::string derniere;           // the last reply's data
    };
    struct Compte {
        std::string aor, ligne;
    };

    void demarrer(Operation operation, Sorties& sorties);
    void avancer(Sorties& sorties);
    void terminer(Fin fin, Sorties& sorties);
    Operation preparer(const std::string& nom, const std::string& parametres);
    Operation preparer_sur_appel(const std::string& id, std::vector<moteur::protocole::CommandeControle> commandes);
    Operation preparer_numerotation(const std::string& cible);
    Operation preparer_garde(const std::string& id, moteur::protocole::CommandeControle commande);
    Operation preparer_attente(const std::string& id, bool tenir);
    void suivre_attentes(Sorties& sorties);
    void repondre(const std::string& token, const Fin& fin, Sorties& sorties);
    Operation preparer_muet(bool muet);
    Operation preparer_recreation(std::size_t indice, std::string nouvelle_ligne);
    void evenement(nlohmann::json objet, std::string payload, Sorties& sorties);
    void transfert_echoue(const std::string& id, std::string payload, std::string raison, Sorties& sorties);
    bool enregistrement(std::string_view param, Sorties& sorties);
    void oublier(const std::string& id);
    void emettre(const std::string& payload, Sorties& sorties);
    std::string evenement_synthetique(const Appel& appel, std::string_view type) const;
    Appel* trouver(const std::string& id);

    Options options_;
    TraceSip trace_;
    std::deque<Operation> file_;
    std::optional<Operation> en_cours_;
    bool attend_reponse_ = false;
    std::uint64_t compteur_ = 0;
    std::map<std::string, Appel> appels_;
    std::set<std::string> fermes_;   // ids whose CALL_CLOSED went by (a late event starts nothing)
    std::set<std::string> refuses_;  // ids refused here under do-not-disturb
    std::optional<std::string> courant_;
    std::vector<Compte> comptes_;
    bool ne_pas_deranger_ = false;
    std::vector<std::string> retenus_;   // events held while a dial waits for its id
    // Holds and resumes whose re-INVITE went out, by call: the core's answer waits for the peer's.
    struct AttenteReinvite {
        std::string token;
        bool tenir = false;
        std::optional<std::uint32_t> avant;   // our latest INVITE before this one
        std::optional<std::uint32_t> cseq;    // this one's, once traced
    };
    std::map<std::string, AttenteReinvite> attentes_;
};

}  // namespace quorlin::relais
