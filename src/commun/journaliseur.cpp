#include "commun/journaliseur.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace quorlin::commun::journaliseur {
namespace {

// The program's own targets: the main library and the executable both start with it.
constexpr std::string_view PREFIXE_PROGRAMME = "quorlin_ruziz";

// Maximum level of the facade; 0 lets nothing through until the logger is installed.
std::atomic<int> niveau_maximum{0};

// One lock for the whole process, so that lines written by different threads never mix even
// when the descriptor needs several writes for one line. It and the process logger are never
// destroyed: detached tasks may still log while the process exits.
std::mutex& verrou_sortie() {
    static std::mutex* const verrou = new std::mutex();
    return *verrou;
}

const Journaliseur& journaliseur_processus() {
    static const Journaliseur* const journaliseur = new Journaliseur(2);
    return *journaliseur;
}

}  // namespace

std::string_view nom_niveau(Niveau niveau) {
    switch (niveau) {
        case Niveau::Erreur: return "ERROR";
        case Niveau::Avert: return "WARN";
        case Niveau::Info: return "INFO";
        case Niveau::Debug: return "DEBUG";
        case Niveau::Trace: return "TRACE";
    }
    return "INFO";
}

bool Journaliseur::actif(Niveau niveau, std::string_view cible) const {
    if (niveau != Niveau::Erreur && niveau != Niveau::Avert && niveau != Niveau::Info) return false;
    return cible.starts_with(PREFIXE_PROGRAMME);
}

void Journaliseur::ecrire(Niveau niveau, std::string_view cible, std::string_view message) const {
    if (!actif(niveau, cible)) return;
    std::string ligne;
    ligne.reserve(message.size() + 16);
    ligne.append("[quorlin] ").append(nom_niveau(niveau)).append(" ").append(message).append("\n");

    // A missing or broken standard error must never stop the program: failures are dropped.
    std::lock_guard verrou(verrou_sortie());
    const char* p = ligne.data();
    size_t reste = ligne.size();
    while (reste > 0) {
        ssize_t n = ::write(descripteur_, p, reste);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        reste -= static_cast<size_t>(n);
    }
}

void installer_journaliseur() { niveau_maximum.store(static_cast<int>(Niveau::Info)); }

bool journal_actif(Niveau niveau, std::string_view cible) {
    if (static_cast<int>(niveau) > niveau_maximum.load(std::memory_order_relaxed)) return false;
    return journaliseur_processus().actif(niveau, cible);
}

void journal_ecrire(Niveau niveau, std::string_view cible, std::string_view message) {
    if (static_cast<int>(niveau) > niveau_maximum.load(std::memory_order_relaxed)) return;
    journaliseur_processus().ecrire(niveau, cible, message);
}

}  // namespace quorlin::commun::journaliseur
