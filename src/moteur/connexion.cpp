#include "moteur/connexion.hpp"

#include "cadre/journaliseur.hpp"
#include "plateforme/processus.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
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

// The connection, shared by its reader task and its senders. Commands are written under the
// lock, by the caller when the engine awaits no other reply, else by the reader when the reply
// before them comes: one at a time, in the order the requests came.
class Connexion {
public:
    Connexion(Flux flux, Emetteur<EvenementMoteur> evenements, OptionsConnexion options)
        : flux_(std::move(flux)),
          eveil_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          evenements_(std::move(evenements)),
          options_(options) {
        // A write the engine does not take within the reply delay counts as a failed write.
        const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(options_.delai_reponse);
        timeval limite{static_cast<time_t>(secondes.count()),
                       static_cast<suseconds_t>((options_.delai_reponse - secondes).count() * 1000)};
        if (flux_) ::setsockopt(flux_.descripteur(), SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
        // Without its wake-up the reader could not be told to stop: the connection ends at once.
        fini_ = !flux_ || eveil_ < 0;
    }
    ~Connexion() {
        if (eveil_ >= 0) ::close(eveil_);
    }
    Connexion(const Connexion&) = delete;
    Connexion& operator=(const Connexion&) = delete;

    void envoyer(RequeteMoteur requete) {
        Reponses reponses;
        bool rompue = false;
        {
            std::lock_guard verrou(verrou_);
            if (fini_) {
                reponses.emplace_back(std::move(requete), echec(MOTEUR_ARRETE));
            } else {
                file_.push_back(std::move(requete));
                rompue = !ecrire_suivante(reponses);
            }
        }
        if (rompue) reveiller();
        repondre(reponses);
    }

    // The last sender is gone: the reader ends the connection.
    void fermer() {
        {
            std::lock_guard verrou(verrou_);
            fini_ = true;
        }
        reveiller();
    }

    // The reader: runs until the connection ends, then answers what is left and sends
    // MoteurArrete.
    void servir() {
        for (;;) {
            int delai;
            {
                std::lock_guard verrou(verrou_);
                if (fini_) break;
                // Idle, the reader still wakes once per reply delay: a command written meanwhile
                // by a caller is then due no earlier than that wake-up, so the caller need not
                // wake the reader to shorten its wait.
                delai = static_cast<int>(options_.delai_reponse.count());
                if (en_cours_)
                    delai = static_cast<int>(std::clamp<std::int64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(echeance_ - Horloge::now()).count(),
                        0, delai));
            }
            pollfd attentes[2] = {{flux_.descripteur(), POLLIN, 0}, {eveil_, POLLIN, 0}};
            const int prets = ::poll(attentes, 2, delai);
            if (prets < 0) {
                if (errno != EINTR) arreter();
                continue;
            }
            if (attentes[1].revents != 0) {
                std::uint64_t compte = 0;
                [[maybe_unused]] auto lu = ::read(eveil_, &compte, sizeof compte);
            }
            if (attentes[0].revents != 0) lire();
            verifier_echeance();
        }
        terminer();
    }

private:
    using Horloge = std::chrono::steady_clock;

    struct EnCours {
        std::string token;
        RequeteMoteur requete;
    };

    void reveiller() const {
        const std::uint64_t un = 1;
        [[maybe_unused]] auto ecrit = ::write(eveil_, &un, sizeof un);
    }

    void arreter() {
        std::lock_guard verrou(verrou_);
        fini_ = true;
    }

    // Under the lock: step by step through the queue until one command is on the wire. False when
    // the connection broke (the caller then wakes the reader, which ends it).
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
                cadre::journaliseur::journal_avert(
                    CIBLE, "le port de contrôle n'est pas tenu par le moteur démarré : commande « {} » non envoyée",
                    commande.nom);
                reponses.emplace_back(std::move(requete), echec(MOTEUR_DECONNECTE));
                fini_ = true;
                return false;
            }
            if (!ecrire_tout(protocole::encoder_commande(commande, token))) {
                reponses.emplace_back(std::move(requete), echec(MOTEUR_DECONNECTE));
                fini_ = true;
                return false;
            }
            // Writing soon after reading puts the socket in the kernel's interactive mode, where
            // it holds back acknowledgements to ride on our next write; the engine, which waits
            // for them before it sends again, would then deliver its next event ~40 ms late.
            // Quick acknowledgement takes the socket out of that mode until our next write: once
            // per command, not once per read (out of that mode, a read of a small segment is
            // acknowledged at once).
            regler_option(flux_.descripteur(), IPPROTO_TCP, TCP_QUICKACK, 1);
            en_cours_.emplace(EnCours{std::move(token), std::move(requete)});
            echeance_ = Horloge::now() + options_.delai_reponse;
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

    void verifier_echeance() {
        std::lock_guard verrou(verrou_);
        if (fini_ || !en_cours_ || Horloge::now() < echeance_) return;
        cadre::journaliseur::journal_avert(CIBLE, "le moteur SIP n'a pas répondu à « {} » en {} ms : connexion abandonnée",
                                           en_cours_->token, options_.delai_reponse.count());
        fini_ = true;
    }

    // Only the reader reads the socket and the buffer.
    void lire() {
        char morceau[TAILLE_LECTURE];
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
    }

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
        Reponses reponses;
        {
            // Once ended, a new request is answered on the spot: the end is complete before
            // MoteurArrete goes out.
            std::lock_guard verrou(verrou_);
            fini_ = true;
            if (en_cours_) reponses.emplace_back(std::move(en_cours_->requete), echec(MOTEUR_ARRETE));
            en_cours_.reset();
            for (auto& requete : file_) reponses.emplace_back(std::move(requete), echec(MOTEUR_ARRETE));
            file_.clear();
            flux_ = Flux{};
        }
        repondre(reponses);
        auto evenements = std::move(evenements_);
        evenements.envoyer(protocole::MoteurArrete{});
        tampon_.clear();
        tampon_.shrink_to_fit();
    }

    std::mutex verrou_;
    Flux flux_;
    const int eveil_;
    Emetteur<EvenementMoteur> evenements_;   // the reader's alone
    const OptionsConnexion options_;
    std::deque<RequeteMoteur> file_;
    std::optional<EnCours> en_cours_;
    Horloge::time_point echeance_{};
    std::uint64_t compteur_ = 0;
    std::string tampon_;   // the reader's alone
    bool fini_ = false;
};

}  // namespace

struct EmetteurRequetes::Poignee {
    explicit Poignee(std::shared_ptr<Connexion> c) : connexion(std::move(c)) {}
    Poignee(const Poignee&) = delete;
    Poignee& operator=(const Poignee&) = delete;
    ~Poignee() { connexion->fermer(); }

    const std::shared_ptr<Connexion> connexion;
};

void EmetteurRequetes::envoyer(RequeteMoteur requete) const {
    // Without a connection the request is dropped, which answers MOTEUR_ARRETE.
    if (poignee_) poignee_->connexion->envoyer(std::move(requete));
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
            cadre::journaliseur::journal_avert(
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
