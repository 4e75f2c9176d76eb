/*
 * Keeps one run per user with a file lock, and passes a later start's arguments to the run that
 * holds it over a Unix socket. garder_instance_unique tries the lock; the holder gets a
 * VerrouInstance with the listening socket, and a later start sends its message through
 * transmettre_arguments and exits. EcouteInstance serves that socket on its own thread, polling
 * the socket, a stop pipe and the senders being read. The end of the sender's stream marks the end
 * of a message, and a single byte 'o' acknowledges it. EcouteInstance borrows the socket, so the
 * VerrouInstance must outlive it.
 */
#include "cadre/instance_unique.hpp"

#include "commun/journaliseur.hpp"
#include "moteur/configuration.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorlin::cadre::instance_unique {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib";

// How long a second start tries to reach the first (which may be starting), and how long either
// side waits for the other once connected.
constexpr auto DELAI_CONNEXION = std::chrono::seconds(5);
constexpr int DELAI_ECHANGE_MS = 5000;
// Second starts read at the same time by the first run: one that writes slowly, or not at all,
// must not keep the next one waiting. Each has DELAI_ECHANGE_MS in all to send its message.
constexpr std::size_t ENVOYEURS_MAX = 16;

// A second start being read: its bytes so far, and when it must have ended.
struct Envoyeur {
    // Owned by the listening thread, which closes it through fermer, or after its loop when it
    // stops.
    int descripteur;
    std::string lu;
    std::chrono::steady_clock::time_point fin;
};

std::string texte_errno(int code) { return std::string(std::strerror(code)); }

commun::Resultat<sockaddr_un> adresse_prise(const std::filesystem::path& dossier) {
    auto chemin = chemin_prise(dossier);
    if (!chemin) return commun::erreur(chemin.erreur());
    sockaddr_un adresse{};
    adresse.sun_family = AF_UNIX;
    // chemin_prise has refused any path that does not leave room for the NUL byte, so size() + 1
    // bytes fit in sun_path.
    std::memcpy(adresse.sun_path, chemin->c_str(), chemin->size() + 1);
    return adresse;
}

void delai_socket(int descripteur, int millisecondes) {
    // Whole seconds, then the remainder in microseconds: 1500 ms gives 1 s and 500000 µs.
    timeval delai{millisecondes / 1000, (millisecondes % 1000) * 1000};
    (void)::setsockopt(descripteur, SOL_SOCKET, SO_RCVTIMEO, &delai, sizeof delai);
    (void)::setsockopt(descripteur, SOL_SOCKET, SO_SNDTIMEO, &delai, sizeof delai);
}

bool tout_ecrire(int descripteur, std::string_view octets) {
    while (!octets.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a peer that has gone into an error here; without it SIGPIPE could end the process.
        const ssize_t n = ::send(descripteur, octets.data(), octets.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        octets.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool meme_utilisateur(int descripteur) {
    ucred pair{};
    socklen_t taille = sizeof pair;
    if (::getsockopt(descripteur, SOL_SOCKET, SO_PEERCRED, &pair, &taille) != 0 || taille != sizeof pair) return false;
    return pair.uid == ::geteuid();
}

}  // namespace

commun::Resultat<std::string> chemin_prise(const std::filesystem::path& dossier) {
    std::string chemin = (dossier / std::string(FICHIER_PRISE)).string();
    // Equality is refused too, because the terminating NUL needs a byte: with the 108 bytes of
    // Linux, 107 is the longest path.
    if (chemin.size() >= sizeof(sockaddr_un::sun_path))
        return commun::erreur("chemin de la prise d'instance trop long : " + chemin);
    return chemin;
}

// The arguments "a" and "bc" give five bytes: a, NUL, b, c, NUL. An argument must not hold a NUL
// itself, or it would be read back as two. An empty list gives an empty message, which
// lire_message_arguments refuses, so it is not acknowledged.
std::string message_arguments(const std::vector<std::string>& arguments) {
    std::string message;
    for (const auto& a : arguments) {
        message += a;
        message += '\0';
    }
    return message;
}

std::optional<std::vector<std::string>> lire_message_arguments(std::string_view message) {
    if (message.empty() || message.back() != '\0') return std::nullopt;
    std::vector<std::string> arguments;
    for (std::size_t debut = 0; debut < message.size();) {
        // The message is known to end with NUL, so find succeeds on each turn. Two NULs in a row
        // give an empty argument, which is kept.
        const auto fin = message.find('\0', debut);
        arguments.emplace_back(message.substr(debut, fin - debut));
        debut = fin + 1;
    }
    return arguments;
}

commun::Resultat<void> transmettre_arguments(const std::filesystem::path& dossier,
                                             const std::vector<std::string>& arguments) {
    auto adresse = adresse_prise(dossier);
    if (!adresse) return commun::erreur(adresse.erreur());
    const std::string message = message_arguments(arguments);
    if (message.size() > TAILLE_ARGUMENTS_MAX) return commun::erreur("arguments trop longs pour la première instance");
    // This limit covers the connection attempts only; once connected, the socket's own timeouts
    // apply.
    const auto fin = std::chrono::steady_clock::now() + DELAI_CONNEXION;
    for (;;) {
        const int prise = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (prise < 0) return commun::erreur(texte_errno(errno));
        if (::connect(prise, reinterpret_cast<const sockaddr*>(&*adresse), sizeof(sockaddr_un)) == 0) {
            delai_socket(prise, DELAI_ECHANGE_MS);
            // Closing the writing side is what tells the listener that the message is complete.
            // Without it the listener would wait for more until its time limit, and no
            // acknowledgement would come.
            const bool envoye = tout_ecrire(prise, message) && ::shutdown(prise, SHUT_WR) == 0;
            char accuse = 0;
            const bool recu = envoye && ::recv(prise, &accuse, 1, 0) == 1 && accuse == 'o';
            ::close(prise);
            if (recu) return {};
            return commun::erreur("la première instance n'a pas reçu les arguments");
        }
        // Kept before close, which may change errno.
        const int code = errno;
        ::close(prise);
        // The first run may hold the lock and not be listening yet.
        if ((code != ENOENT && code != ECONNREFUSED) || std::chrono::steady_clock::now() >= fin)
            return commun::erreur(texte_errno(code));
        // ENOENT and ECONNREFUSED are tried again every 50 ms with a new socket until the limit;
        // any other error ends the attempt at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

EcouteInstance::EcouteInstance(int prise, std::function<void(std::vector<std::string>)> recevoir)
    : prise_(prise), recevoir_(std::move(recevoir)) {
    // The pipe must exist before the thread starts, since ecouter polls it. If it cannot be made,
    // ecouter returns at once and no second start is heard.
    if (::pipe2(arret_, O_CLOEXEC) != 0) arret_[0] = arret_[1] = -1;
    fil_ = std::thread([this] { ecouter(); });
}

// The byte wakes poll, and the pipe is closed only after the thread has ended. A thread cannot
// join itself, so the object must not be destroyed from within recevoir_.
EcouteInstance::~EcouteInstance() {
    if (arret_[1] >= 0) (void)!::write(arret_[1], "x", 1);
    if (fil_.joinable()) fil_.join();
    for (int d : arret_)
        if (d >= 0) ::close(d);
}

void EcouteInstance::ecouter() {
    if (arret_[0] < 0) return;
    using horloge = std::chrono::steady_clock;
    std::vector<Envoyeur> envoyeurs;
    const auto fermer = [&](std::size_t i) {
        ::close(envoyeurs[i].descripteur);
        envoyeurs.erase(envoyeurs.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
        // Place 0 is the listening socket, place 1 the stop pipe, and place 2 + i belongs to
        // envoyeurs[i]. With no sender the delay stays -1 and poll waits without limit.
        std::vector<pollfd> attente{{prise_, POLLIN, 0}, {arret_[0], POLLIN, 0}};
        int delai = -1;
        const auto maintenant = horloge::now();
        for (const auto& e : envoyeurs) {
            attente.push_back({e.descripteur, POLLIN, 0});
            // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero delay; a
            // limit already past gives 0.
            const auto reste = std::chrono::ceil<std::chrono::milliseconds>(std::max(e.fin - maintenant, horloge::duration{}));
            const int ms = static_cast<int>(reste.count());
            delai = delai < 0 ? ms : std::min(delai, ms);
        }
        if (::poll(attente.data(), attente.size(), delai) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (attente[1].revents != 0) break;
        // From the last sender back, so that closing one keeps the others' places.
        const auto apres = horloge::now();
        // Senders are handled before a new one is accepted, because only those present when
        // attente was built have a place in it.
        for (std::size_t i = envoyeurs.size(); i-- > 0;) {
            auto& e = envoyeurs[i];
            if (attente[2 + i].revents != 0) {
                char tampon[4096];
                const ssize_t n = ::recv(e.descripteur, tampon, sizeof tampon, 0);
                if (n == 0) {
                    // The message is read out before fermer, which erases the sender that e refers
                    // to; each fermer in this block is followed by continue or ends the turn for
                    // the same reason.
                    auto arguments = lire_message_arguments(e.lu);
                    // The acknowledgement goes out before recevoir_ runs, so the second start does
                    // not wait for that work. recevoir_ runs on this thread, and the other senders
                    // wait until it returns.
                    if (arguments) (void)tout_ecrire(e.descripteur, "o");
                    fermer(i);
                    if (arguments) recevoir_(std::move(*arguments));
                    continue;
                }
                if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    fermer(i);
                    continue;
                }
                if (n > 0) e.lu.append(tampon, static_cast<std::size_t>(n));
                // Checked after each read of at most 4096 bytes, so a sender's buffer stays within
                // 65536 + 4096 = 69632 bytes.
                if (e.lu.size() > TAILLE_ARGUMENTS_MAX) {
                    fermer(i);
                    continue;
                }
            }
            // Reached after a successful read as well: the limit was fixed at acceptance, and
            // sending a few bytes at a time does not extend it.
            if (apres >= e.fin) fermer(i);
        }
        if ((attente[0].revents & POLLIN) != 0) {
            // Non-blocking, so that no recv or send on one sender can stop the loop for the
            // others.
            const int pair = ::accept4(prise_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (pair < 0) continue;
            // The peer's user is checked before a byte is read. A seventeenth sender is closed
            // without an acknowledgement, which its side reports as a failed handover.
            if (!meme_utilisateur(pair) || envoyeurs.size() >= ENVOYEURS_MAX)
                ::close(pair);
            else
                envoyeurs.push_back({pair, {}, horloge::now() + std::chrono::milliseconds(DELAI_ECHANGE_MS)});
        }
    }
    for (const auto& e : envoyeurs) ::close(e.descripteur);
}

// The source is left with -1 in both fields, so its destructor closes nothing; otherwise it would
// release the lock under the new owner.
VerrouInstance::VerrouInstance(VerrouInstance&& autre) noexcept
    : descripteur_(std::exchange(autre.descripteur_, -1)), prise_(std::exchange(autre.prise_, -1)) {}

VerrouInstance& VerrouInstance::operator=(VerrouInstance&& autre) noexcept {
    if (this != &autre) {
        // What this object held is given up first, the socket before the lock, as in the
        // destructor.
        if (prise_ >= 0) ::close(prise_);
        if (descripteur_ >= 0) ::close(descripteur_);
        descripteur_ = std::exchange(autre.descripteur_, -1);
        prise_ = std::exchange(autre.prise_, -1);
    }
    return *this;
}

VerrouInstance::~VerrouInstance() {
    // The socket file stays: the next first run replaces it under the lock.
    if (prise_ >= 0) ::close(prise_);
    if (descripteur_ >= 0) ::close(descripteur_);
}

commun::Resultat<VerrouInstance> VerrouInstance::prendre(const std::filesystem::path& dossier) {
    const auto chemin = dossier / std::string(FICHIER_VERROU);
    // The lock belongs to the open descriptor, not to the file's existence, so the file may stay
    // after the run. A child that inherited the descriptor would keep the lock held after this run
    // had ended, hence O_CLOEXEC.
    const int descripteur = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descripteur < 0) return commun::erreur(std::string(std::strerror(errno)));
    VerrouInstance verrou;
    if (::flock(descripteur, LOCK_EX | LOCK_NB) == 0) {
        // Stored at once, so each return below hands the lock over, with or without a socket.
        verrou.descripteur_ = descripteur;
        auto adresse = adresse_prise(dossier);
        if (!adresse) {
            commun::journaliseur::journal_avert(CIBLE, "prise d'instance unique inutilisable : {}", adresse.erreur());
            return verrou;
        }
        // Holding the lock, this run is the only one: whatever is in the socket's place was left
        // by a run that has ended.
        (void)::unlink(adresse->sun_path);
        const int prise = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Between unlink and listen, a second start sees ENOENT or ECONNREFUSED, the two errors
        // transmettre_arguments tries again on.
        if (prise >= 0 && ::bind(prise, reinterpret_cast<const sockaddr*>(&*adresse), sizeof(sockaddr_un)) == 0 &&
            ::listen(prise, 16) == 0) {
            verrou.prise_ = prise;
        } else {
            commun::journaliseur::journal_avert(CIBLE, "prise d'instance unique inutilisable : {}", texte_errno(errno));
            if (prise >= 0) ::close(prise);
        }
        return verrou;
    }
    const int code = errno;
    ::close(descripteur);
    // Another run holding the lock is not an error: the result is an empty object whose premiere()
    // is false.
    if (code == EWOULDBLOCK) return verrou;
    return commun::erreur(std::string(std::strerror(code)));
}

VerrouInstance garder_instance_unique(const std::vector<std::string>& arguments) {
    auto dossier = moteur::configuration::dossier_temporaire_prive();
    if (!dossier) {
        commun::journaliseur::journal_avert(CIBLE, "verrou d'instance unique inutilisable : {}", dossier.erreur());
        // This object also answers false to premiere(), yet the process goes on: a run without a
        // usable lock is not a second start.
        return {};
    }
    auto verrou = VerrouInstance::prendre(*dossier);
    if (!verrou) {
        commun::journaliseur::journal_avert(CIBLE, "verrou d'instance unique inutilisable : {}", verrou.erreur());
        return {};
    }
    if (!verrou->premiere()) {
        if (auto transmis = transmettre_arguments(*dossier, arguments); !transmis) {
            commun::journaliseur::journal_avert(CIBLE, "arguments non transmis à la première instance : {}", transmis.erreur());
            const std::string ligne = std::string(DEJA_LANCE) + "\n";
            (void)!::write(2, ligne.data(), ligne.size());
        }
        // Ends at once, without running destructors or atexit handlers, and with status 0 even
        // when the handover failed.
        std::_Exit(0);
    }
    return std::move(verrou).valeur();
}

}  // namespace quorlin::cadre::instance_unique
