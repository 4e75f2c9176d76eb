#pragma once
// Engines left running by an earlier run (a crash, a forced end) keep the accounts registered
// and hold the sound devices. Every engine started has its process id written to "baresip.pid"
// in the engine folder; the file is deleted on a normal stop, and at start-up and at exit the
// process it still names is killed — only once /proc confirms it is a baresip process of this
// user, not the phone itself, and not the engine of another run of the phone that still runs.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorlin::moteur::orphelins {

inline constexpr const char* FICHIER_PID = "baresip.pid";

// Writes the decimal id (no line end) into "baresip.pid"; a failure is ignored.
void ecrire_pid_moteur(const std::filesystem::path& dossier_moteur, pid_t pid);

// The process named by "baresip.pid" when it is a live baresip process of this user other than
// the current process, whose parent is not another live process of this user running the same
// program as the current one; otherwise none (the list is empty or holds one id).
std::vector<pid_t> trouver_moteurs_orphelins(const std::filesystem::path& dossier_moteur);

// Whether a live process of this user other than the current one is still in the process group
// led by the process "baresip.pid" names: an engine whose stand-in ended without a word (killed)
// leaves its baresip un-registering and hanging up for a few seconds in that group.
bool groupe_moteur_actif(const std::filesystem::path& dossier_moteur);

// Kills the process and its process group.
void tuer_moteur_orphelin(pid_t pid);

// Kills the engine named by "baresip.pid", waits up to `secondes_en_plus` + 0.5 s for it to go,
// kills again and waits up to 1 s more if needed, then deletes the file. Answers how many
// engines it found at the first look (0 or 1); with none, the file is left alone.
std::size_t arreter_moteurs_orphelins(const std::filesystem::path& dossier_moteur,
                                      std::uint64_t secondes_en_plus);

}  // namespace quorlin::moteur::orphelins
