#pragma once
// From the engine folder the core writes (its "config") to the configuration Debian's baresip
// 1.0.0 runs with, in the stand-in's private sub-folder: modules that exist (and our conference
// and recording modules, when they were built), the audio driver on
// an ALSA device or, with no sound card, a silent source and sink, the control port of the
// stand-in's own link to baresip, the core's recording folder (by a link in the private folder,
// which is 1.0.0's working folder), and the tone files under the fixed names
// 1.0.0 plays.

#include "commun/resultat.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::relais::configuration {

using Lignes = std::vector<std::pair<std::string, std::string>>;

// "key value" lines: the key up to the first blank, the value trimmed; empty lines and "#"
// comments skipped.
Lignes lire_config(std::string_view texte);

struct ParametresRelais {
    std::filesystem::path dossier_prive;      // where 1.0.0's configuration goes
    std::uint16_t port_moteur = 0;            // 1.0.0's control port, ours only
    // 1.0.0's SIP port when the core names none (left to itself, 1.0.0 advertises a port it
    // does not listen on), on adresse_ecoute_sip; it also takes the next one.
    std::uint16_t port_sip = 0;
    // The local IPv4 address of the machine's default route, the one 1.0.0 takes as its own;
    // none without a route.
    std::optional<std::string> adresse_par_defaut;
    bool carte_son = false;                   // an ALSA card exists
    std::function<bool(std::string_view)> module_existe;   // by name, without ".so"
    bool conference = false;                  // our conference module is there to load
    bool enregistrement = false;              // our recording module is there to load
};

struct PlanRelais {
    std::string config;                 // 1.0.0's "config"
    std::uint16_t port_coeur = 0;       // where the core connects (127.0.0.1)
    // The core's folder for per-call recordings; none when nothing records ("sndfile" absent, or
    // our recording module missing).
    std::optional<std::filesystem::path> dossier_enregistrements;
    // 1.0.0's fixed tone name → the core's tone file.
    std::vector<std::pair<std::string, std::filesystem::path>> tonalites;
};

// A link to the core's recording folder in the private folder, where 1.0.0 runs: the recording
// module reaches the core's folder by this short name whatever its path holds.
inline constexpr std::string_view DOSSIER_ENREGISTREMENTS_PRIVE = "enregistrements";
// 1.0.0 loads every module from one folder: Debian's, and ours beside them under these names.
inline constexpr std::string_view DOSSIER_MODULES_PRIVE = "modules";
// In place of the mix, "mixminus", which the core names (conference.c).
inline constexpr std::string_view MODULE_CONFERENCE = "quorlin_conference.so";
// In place of 1.0.0's "sndfile", which the core names (enregistrement.c).
inline constexpr std::string_view MODULE_ENREGISTREMENT = "quorlin_enregistrement.so";

// The address 1.0.0's SIP listens on when the core names none itself; none when it does.
std::optional<std::string> adresse_ecoute_sip(const Lignes& coeur, const std::optional<std::string>& adresse_par_defaut);

// Fails with a French sentence when the core's configuration lacks the control port or names a
// folder that is not an absolute path.
commun::Resultat<PlanRelais> traduire_configuration(const Lignes& coeur, const ParametresRelais& parametres);

}  // namespace quorlin::relais::configuration
