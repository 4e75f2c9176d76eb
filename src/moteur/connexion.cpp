#include "moteur/connexion.hpp"

#include "commun/journaliseur.hpp"
#include "plateforme/processus.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorlin::moteur::connexion {

namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::moteur::connexion";

using commun::taches::Emetteur;
using protocole::EvenementMoteur;

constexpr std::size_t TAILLE_LECTURE = 16'384;

// The longest a reader sleeps without looking again: a wake-up it missed costs no more than this.
constexpr std::chrono::milliseconds REVEIL_MAX{10'000};

void regler_option(int descripteur, int niveau, int option, int valeur) {
    ::setsockopt(descripteur, niveau, option, &valeur, sizeof valeur);
}

// The account line handed to "uanew" carries the account's password.
bool porte_mot_de_passe(const protocole::CommandeControle& commande) {
    return commande.nom == "uanew" || commande.parametres.find("auth_pass") != std::string::npos;
}

ResultatMoteur echec(std::string_view texte) { return commun::erreur(std::string(texte)); }

// Answers worked out under the connection's lock and sent once it is let go, so that a caller
// woken by its answer does not find the lock still held.
using Reponses = std::vector<std::pair<RequeteMoteur, ResultatMoteur>>;

void repondre(Reponses& reponses) {
    for (auto& [requete, resultat] : reponses) requete.reponse.envoyer(std::move(resultat));
    reponses.clear();
}

}  // namespace

// The connection, shared by its reader task, its senders and the callers waiting for replies.
// Commands are written under `verrou_`, by the caller when the engine awaits no other reply, else
// by whoever reads the reply before them: one at a time, in the order the requests came. The
// socket and the receive buffer are read under `lecture_`, by one party at a time: a waiting
// caller when it can take it, else the reader task. The socket is in two poll sets, the callers'
// first, both as exclusive waiters: bytes that come while a caller waits in the callers' set wake
// that caller alone, rather than the reader task, which would then have to wake the caller in
// turn; with no caller waiting they wake the reader task. The end of the connection shuts the
// socket down, which wakes every waiter.
class Connexion {
public:
    Connexion(Flux flux, Emetteur<EvenementMoteur> evenements, OptionsConnexion options)
        : flux_(std::move(flux)),
          attente_appelant_(::epoll_create1(EPOLL_CLOEXEC)),
          attente_lecteur_(::epoll_create1(EPOLL_CLOEXEC)),
          evenements_(std::move(evenements)),
          options_(options) {
        // A write the engine does not take within the write delay counts as a failed write.
        const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(options_.delai_ecriture);
        timeval limite{static_cast<time_t>(secondes.count()),
                       static_cast<suseconds_t>((options_.delai_ecriture - secondes).count() * 1000)};
        if (flux_) ::setsockopt(flux_.descripteur(), SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
        // Without their poll sets neither the reader nor a caller could wait: the connection ends
        // at once. The order of the two matters: the first exclusive waiter that is asleep wakes.
        fini_ = !flux_ || !surveiller(attente_appelant_) || !surveiller(attente_lecteur_);
    }
    ~Connexion() {
        if (attente_appelant_ >= 0) ::close(attente_appelant_);
        if (attente_lecteur_ >= 0) ::close(attente_lecteur_);
    }
    Connexion(const Connexion&) = delete;
    Connexion& operator=(const Connexion&) = delete;

    void envoyer(RequeteMoteur requete) {
        Reponses reponses;
        {
            std::lock_guard verrou(verrou_);
            if (fini_) {
                reponses.emplace_back(std::move(requete), echec(MOTEUR_ARRETE));
            } else {
                file_.push_back(std::move(requete));
                (void)ecrire_suivante(reponses);
            }
        }
        repondre(reponses);
    }

    // The last sender is gone: the connection ends.
    void fermer() {
        std::lock_guard verrou(verrou_);
        finir();
    }

    // A caller's wait for its outcome: it reads the socket itself while no one else does, until
    // the outcome comes, the connection ends or `duree` runs out.
    std::optional<ResultatMoteur> attendre(commun::taches::AttenteUneFois<ResultatMoteur>& attente,
                                           std::chrono::milliseconds duree) {
        const auto fin = Horloge::now() + duree;
        {
            std::unique_lock lecture(lecture_, std::try_to_lock);
            if (lecture && !ferme_)
                if (auto resultat = lire_jusqua(attente, fin)) return resultat;
        }
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Horloge::now());
        return attente.attendre_pour(std::max(reste, std::chrono::milliseconds(0)));
    }

    // The reader task: runs until the connection ends, then answers what is left and sends
    // MoteurArrete.
    void servir() {
        for (;;) {
            {
                std::lock_guard verrou(verrou_);
                if (fini_) break;
            }
            // A command in flight has no time limit: an engine slow to answer (a call being set
            // up, a device being opened) never loses the calls it holds; later commands wait.
            epoll_event pret;
            const int nombre = ::epoll_wait(attente_lecteur_, &pret, 1, static_cast<int>(REVEIL_MAX.count()));
            if (nombre < 0) {
                if (errno != EINTR) arreter();
                continue;
            }
            if (nombre > 0) {
                // A caller that reads meanwhile has taken whatever woke us: then this read finds
                // nothing.
                std::lock_guard lecture(lecture_);
                if (!ferme_) lire();
            }
        }
        terminer();
    }

private:
    using Horloge = std::chrono::steady_clock;

    struct EnCours {
        std::string token;
        RequeteMoteur requete;
    };

    bool surveiller(int ensemble) const {
        if (ensemble < 0) return false;
        epoll_event evenement{};
        evenement.events = EPOLLIN | EPOLLEXCLUSIVE;
        evenement.data.fd = flux_.descripteur();
        return ::epoll_ctl(ensemble, EPOLL_CTL_ADD, flux_.descripteur(), &evenement) == 0;
    }

    // Under `verrou_`: the connection ends. Shut down, the socket stays readable (at its end),
    // which wakes the reader task and a caller reading it, whenever they look.
    void finir() {
        fini_ = true;
        if (flux_) ::shutdown(flux_.descripteur(), SHUT_RDWR);
    }

    void arreter() {
        std::lock_guard verrou(verrou_);
        finir();
    }

    // Under `lecture_`: the caller's own read of the socket until its outcome comes.
    std::optional<ResultatMoteur> lire_jusqua(commun::taches::AttenteUneFois<ResultatMoteur>& attente,
                                              Horloge::time_point fin) {
        for (;;) {
            if (auto resultat = attente.essayer_recevoir()) return resultat;
            {
                std::lock_guard verrou(verrou_);
                if (fini_) return std::nullopt;
            }
            const auto reste = fin - Horloge::now();
            if (reste <= Horloge::duration::zero()) return std::nullopt;
            const auto delai = std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(reste).count(),
                                                      REVEIL_MAX.count());
            epoll_event pret;
            const int nombre = ::epoll_wait(attente_appelant_, &pret, 1, static_cast<int>(delai));
            if (nombre > 0) lire();
        }
    }

    // Under the lock: step by step through the queue until one command is on the wire. False when
    // the connection broke.
    bool ecrire_suivante(Reponses& reponses) {
        while (!en_cours_ && !file_.empty()) {
            RequeteMoteur requete = std::move(file_.front());
            file_.pop_front();
            if (requete.commandes.empty()) {
                reponses.emplace_back(std::move(requete), std::string{});
                continue;
            }
            protocole::CommandeControle commande = std::move(requete.commandes.front());
            requete.commandes.erase(requete.commandes.begin());
            // Built in two steps: g++ 12 at -O2 warns (a false restrict alarm) on "t" + to_string.
            std::string token = "t";
            token += std::to_string(++compteur_);
            if (porte_mot_de_passe(commande) &&
                !plateforme::processus::pair_dans_groupe(flux_.descripteur(), options_.groupe_moteur)) {
                commun::journaliseur::journal_avert(
                    CIBLE, "le port de contrôle n'est pas tenu par le moteur démarré : commande « {} » non envoyée",
                    commande.nom);
                reponses.emplace_back(std::move(requete), echec(MOTEUR_DECONNECTE));
                finir();
                return false;
            }
            if (!ecrire_tout(protocole::encoder_commande(commande, token))) {
                reponses.emplace_back(std::move(requete), echec(MOTEUR_DECONNECTE));
                finir();
                return false;
            }
            // Writing soon after reading puts the socket in the kernel's interactive mode, where
            // acknowledgements are held back to ride on our next write. No quick acknowledgement
            // is forced here (it would cost a packet of its own per command): the engine has
            // Nagle's algorithm off on its end, so its next event never waits for our
            // acknowledgement of the reply before it.
            en_cours_.emplace(EnCours{std::move(token), std::move(requete)});
        }
        return true;
    }

    bool ecrire_tout(std::string_view octets) {
        while (!octets.empty()) {
            const ssize_t ecrit = ::send(flux_.descripteur(), octets.data(), octets.size(), MSG_NOSIGNAL);
            if (ecrit < 0 && errno == EINTR) continue;
            if (ecrit <= 0) return false;
            octets.remove_prefix(static_cast<std::size_t>(ecrit));
        }
        return true;
    }

    // Under `lecture_`.
    void lire() {
        char morceau[TAILLE_LECTURE];
        for (;;) {
            const ssize_t lu = ::recv(flux_.descripteur(), morceau, sizeof morceau, MSG_DONTWAIT);
            if (lu < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (lu <= 0) {
                arreter();
                return;
            }
            tampon_.append(morceau, static_cast<std::size_t>(lu));
            auto trames = protocole::extraire_trames(tampon_);
            if (!trames) {
                arreter();
                return;
            }
            for (const auto& trame : *trames) traiter(protocole::lire_trame(trame));
            // A full read may leave bytes behind that no later wake-up would announce: a caller
            // took the one that announced them.
            if (static_cast<std::size_t>(lu) < sizeof morceau) return;
        }
    }

    // Under `lecture_`.
    void traiter(protocole::TrameLue trame) {
        if (auto* reponse = std::get_if<protocole::ReponseControle>(&trame)) {
            Reponses reponses;
            {
                std::lock_guard verrou(verrou_);
                if (fini_ || !en_cours_ || reponse->token != en_cours_->token) return;
                RequeteMoteur requete = std::move(en_cours_->requete);
                en_cours_.reset();
                if (!reponse->ok)
                    reponses.emplace_back(std::move(requete), commun::erreur(std::move(reponse->data)));
                else if (!requete.commandes.empty())
                    file_.push_front(std::move(requete));
                else
                    reponses.emplace_back(std::move(requete), std::move(reponse->data));
                (void)ecrire_suivante(reponses);
            }
            repondre(reponses);
        } else if (auto* evenement = std::get_if<EvenementMoteur>(&trame)) {
            if (*evenement == EvenementMoteur{protocole::EvenementIgnore{}}) return;
            evenements_.envoyer(std::move(*evenement));
        }
    }

    void terminer() {
        // A caller reading the socket has seen the stop signal and lets go of it.
        std::lock_guard lecture(lecture_);
        Reponses reponses;
        {
            // Once ended, a new request is answered on the spot: the end is complete before
            // MoteurArrete goes out.
            std::lock_guard verrou(verrou_);
            finir();
            if (en_cours_) reponses.emplace_back(std::move(en_cours_->requete), echec(MOTEUR_ARRETE));
            en_cours_.reset();
            for (auto& requete : file_) reponses.emplace_back(std::move(requete), echec(MOTEUR_ARRETE));
            file_.clear();
            flux_ = Flux{};
        }
        ferme_ = true;
        repondre(reponses);
        auto evenements = std::move(evenements_);
        evenements.envoyer(protocole::MoteurArrete{});
        tampon_.clear();
        tampon_.shrink_to_fit();
    }

    std::mutex verrou_;
    std::mutex lecture_;   // taken before `verrou_` when both are held
    Flux flux_;
    const int attente_appelant_;             // the waiting callers' poll set
    const int attente_lecteur_;              // the reader task's poll set
    Emetteur<EvenementMoteur> evenements_;   // under `lecture_`
    const OptionsConnexion options_;
    std::deque<RequeteMoteur> file_;
    std::optional<EnCours> en_cours_;
    std::uint64_t compteur_ = 0;
    std::string tampon_;   // under `lecture_`
    bool fini_ = false;
    bool ferme_ = false;   // under `lecture_`: the socket is closed
};

struct EmetteurRequetes::Poignee {
    explicit Poignee(std::shared_ptr<Connexion> c) : connexion(std::move(c)) {}
    Poignee(const Poignee&) = delete;
    Poignee& operator=(const Poignee&) = delete;
    ~Poignee() { connexion->fermer(); }

    const std::shared_ptr<Connexion> connexion;
};

ReponseMoteur EmetteurRequetes::demander(std::vector<protocole::CommandeControle> commandes) const {
    auto [envoi, attente] = commun::taches::une_fois<ResultatMoteur>();
    RequeteMoteur requete(std::move(commandes), std::move(envoi));
    // Without a connection the request is dropped, which answers MOTEUR_ARRETE.
    if (!poignee_) return ReponseMoteur(std::move(attente));
    poignee_->connexion->envoyer(std::move(requete));
    return ReponseMoteur(std::move(attente), poignee_->connexion);
}

std::optional<ResultatMoteur> ReponseMoteur::attendre_pour(std::chrono::milliseconds duree) {
    if (!connexion_) return attente_.attendre_pour(duree);
    return connexion_->attendre(attente_, duree);
}

RequeteMoteur& RequeteMoteur::operator=(RequeteMoteur&& autre) noexcept {
    if (this != &autre) {
        reponse.envoyer(commun::erreur(std::string(MOTEUR_ARRETE)));
        commandes = std::move(autre.commandes);
        reponse = std::move(autre.reponse);
    }
    return *this;
}

RequeteMoteur::~RequeteMoteur() { reponse.envoyer(commun::erreur(std::string(MOTEUR_ARRETE))); }

Flux& Flux::operator=(Flux&& autre) noexcept {
    if (this != &autre) {
        if (descripteur_ >= 0) ::close(descripteur_);
        descripteur_ = std::exchange(autre.descripteur_, -1);
    }
    return *this;
}

Flux::~Flux() {
    if (descripteur_ >= 0) ::close(descripteur_);
}

commun::Resultat<Flux> connecter_port_controle(std::uint16_t port, pid_t groupe_moteur,
                                               unsigned tentatives, std::chrono::milliseconds pause) {
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(port);
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (unsigned essai = 0; essai < tentatives; ++essai) {
        if (essai > 0) std::this_thread::sleep_for(pause);
        Flux flux(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!flux) continue;
        if (::connect(flux.descripteur(), reinterpret_cast<const sockaddr*>(&adresse), sizeof adresse) != 0)
            continue;
        if (!plateforme::processus::pair_dans_groupe(flux.descripteur(), groupe_moteur)) {
            commun::journaliseur::journal_avert(
                CIBLE, "le port de contrôle {} est tenu par un autre programme que le moteur", port);
            continue;
        }
        regler_option(flux.descripteur(), IPPROTO_TCP, TCP_NODELAY, 1);
        regler_option(flux.descripteur(), IPPROTO_TCP, TCP_QUICKACK, 1);
        return flux;
    }
    return commun::erreur(std::string(MOTEUR_MUET));
}

EmetteurRequetes lancer_connexion_moteur(Flux flux, Emetteur<EvenementMoteur> evenements, OptionsConnexion options) {
    auto connexion = std::make_shared<Connexion>(std::move(flux), std::move(evenements), options);
    commun::taches::lancer_tache([connexion] { connexion->servir(); });
    return EmetteurRequetes(std::make_shared<EmetteurRequetes::Poignee>(std::move(connexion)));
}

}  // namespace quorlin::moteur::connexion
