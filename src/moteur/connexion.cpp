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

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

namespace quorlin::moteur::connexion {

namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::moteur::connexion";

using commun::taches::Emetteur;
using commun::taches::Recepteur;
using protocole::EvenementMoteur;

constexpr std::size_t TAILLE_LECTURE = 16'384;

void regler_option(int descripteur, int niveau, int option, int valeur) {
    ::setsockopt(descripteur, niveau, option, &valeur, sizeof valeur);
}

// The account line handed to "uanew" carries the account's password.
bool porte_mot_de_passe(const protocole::CommandeControle& commande) {
    return commande.nom == "uanew" || commande.parametres.find("auth_pass") != std::string::npos;
}

// Requests reach the connection through a relay task: it takes them off the channel and queues
// them here, waking the connection's poll through an eventfd, so that the connection waits for a
// request and for the engine's bytes at once. When the connection ends the relay stops and lets
// the channel's receiver go: the requests still in it, and every later one, answer
// MOTEUR_ARRETE as they are dropped.
struct Arrivees {
    std::mutex verrou;
    std::condition_variable condition;
    std::deque<RequeteMoteur> file;
    bool canal_ferme = false;   // the relay has ended and let the receiver go
    int eveil = -1;
    commun::taches::Annulation fin_connexion;

    ~Arrivees() {
        if (eveil >= 0) ::close(eveil);
    }
    void reveiller() const {
        const std::uint64_t un = 1;
        [[maybe_unused]] auto ecrit = ::write(eveil, &un, sizeof un);
    }
};

void relayer_requetes(const std::shared_ptr<Arrivees>& arrivees, Recepteur<RequeteMoteur> recepteur) {
    {
        Recepteur<RequeteMoteur> requetes = std::move(recepteur);
        while (auto requete = requetes.recevoir(arrivees->fin_connexion)) {
            std::lock_guard verrou(arrivees->verrou);
            arrivees->file.push_back(std::move(*requete));
            arrivees->reveiller();
        }
    }
    std::lock_guard verrou(arrivees->verrou);
    arrivees->canal_ferme = true;
    arrivees->condition.notify_all();
    arrivees->reveiller();
}

class Connexion {
public:
    Connexion(Flux flux, std::shared_ptr<Arrivees> arrivees, Emetteur<EvenementMoteur> evenements,
              OptionsConnexion options)
        : flux_(std::move(flux)),
          arrivees_(std::move(arrivees)),
          evenements_(std::move(evenements)),
          options_(options) {}

    void servir() {
        // A write the engine does not take within the reply delay counts as a failed write.
        const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(options_.delai_reponse);
        timeval limite{static_cast<time_t>(secondes.count()),
                       static_cast<suseconds_t>((options_.delai_reponse - secondes).count() * 1000)};
        ::setsockopt(flux_.descripteur(), SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
        // Without its wake-up the connection could not wait for requests: it ends at once.
        fini_ = !flux_ || arrivees_->eveil < 0;
        while (!fini_) {
            ecrire();
            if (fini_) break;
            attendre();
        }
        terminer();
    }

private:
    struct EnCours {
        std::string token;
        RequeteMoteur requete;
    };

    static void repondre(RequeteMoteur& requete, ResultatMoteur resultat) {
        requete.reponse.envoyer(std::move(resultat));
    }
    static ResultatMoteur echec(std::string_view texte) { return commun::erreur(std::string(texte)); }

    // Step by step through the queue until one command is on the wire.
    void ecrire() {
        while (!en_cours_ && !file_.empty()) {
            RequeteMoteur requete = std::move(file_.front());
            file_.pop_front();
            if (requete.commandes.empty()) {
                repondre(requete, std::string{});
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
                repondre(requete, echec(MOTEUR_DECONNECTE));
                fini_ = true;
                return;
            }
            if (!ecrire_tout(protocole::encoder_commande(commande, token))) {
                repondre(requete, echec(MOTEUR_DECONNECTE));
                fini_ = true;
                return;
            }
            // Writing soon after reading puts the socket in the kernel's interactive mode, where
            // it holds back acknowledgements to ride on our next write; the engine, which waits
            // for them before it sends again, would then deliver its next event ~40 ms late.
            // Quick acknowledgement takes the socket out of that mode until our next write: once
            // per command, not once per read (out of that mode, a read of a small segment is
            // acknowledged at once).
            regler_option(flux_.descripteur(), IPPROTO_TCP, TCP_QUICKACK, 1);
            en_cours_.emplace(EnCours{token, std::move(requete)});
            echeance_ = std::chrono::steady_clock::now() + options_.delai_reponse;
        }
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

    void attendre() {
        int delai = -1;
        if (en_cours_) {
            const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(
                echeance_ - std::chrono::steady_clock::now());
            delai = static_cast<int>(std::max<std::int64_t>(0, reste.count()));
        }
        pollfd attentes[2] = {{flux_.descripteur(), POLLIN, 0}, {arrivees_->eveil, POLLIN, 0}};
        const int prets = ::poll(attentes, 2, delai);
        if (prets < 0) {
            if (errno != EINTR) fini_ = true;
            return;
        }
        if (prets == 0) {
            if (en_cours_ && std::chrono::steady_clock::now() >= echeance_) {
                cadre::journaliseur::journal_avert(
                    CIBLE, "le moteur SIP n'a pas répondu à « {} » en {} ms : connexion abandonnée",
                    en_cours_->token, options_.delai_reponse.count());
                fini_ = true;
            }
            return;
        }
        const bool octets = attentes[0].revents != 0;
        const bool requetes = attentes[1].revents != 0;
        // Neither side has priority when both are ready.
        if (octets && requetes && std::bernoulli_distribution(0.5)(hasard_)) {
            prendre_requetes();
            if (!fini_) lire();
        } else {
            if (octets) lire();
            if (requetes && !fini_) prendre_requetes();
        }
    }

    void prendre_requetes() {
        std::uint64_t compte = 0;
        [[maybe_unused]] auto lu = ::read(arrivees_->eveil, &compte, sizeof compte);
        std::lock_guard verrou(arrivees_->verrou);
        for (auto& requete : arrivees_->file) file_.push_back(std::move(requete));
        arrivees_->file.clear();
        if (arrivees_->canal_ferme) fini_ = true;
    }

    void lire() {
        char morceau[TAILLE_LECTURE];
        const ssize_t lu = ::recv(flux_.descripteur(), morceau, sizeof morceau, MSG_DONTWAIT);
        if (lu < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (lu <= 0) {
            fini_ = true;
            return;
        }
        tampon_.append(morceau, static_cast<std::size_t>(lu));
        auto trames = protocole::extraire_trames(tampon_);
        if (!trames) {
            fini_ = true;
            return;
        }
        for (const auto& trame : *trames) traiter(protocole::lire_trame(trame));
    }

    void traiter(protocole::TrameLue trame) {
        if (auto* reponse = std::get_if<protocole::ReponseControle>(&trame)) {
            if (!en_cours_ || reponse->token != en_cours_->token) return;
            RequeteMoteur requete = std::move(en_cours_->requete);
            en_cours_.reset();
            if (!reponse->ok)
                repondre(requete, commun::erreur(std::move(reponse->data)));
            else if (!requete.commandes.empty())
                file_.push_front(std::move(requete));
            else
                repondre(requete, std::move(reponse->data));
        } else if (auto* evenement = std::get_if<EvenementMoteur>(&trame)) {
            if (*evenement == EvenementMoteur{protocole::EvenementIgnore{}}) return;
            evenements_.envoyer(std::move(*evenement));
        }
    }

    void terminer() {
        if (en_cours_) repondre(en_cours_->requete, echec(MOTEUR_ARRETE));
        en_cours_.reset();
        for (auto& requete : file_) repondre(requete, echec(MOTEUR_ARRETE));
        file_.clear();
        // Once the relay has let the channel go, a new request is refused by the channel itself
        // and answered on the spot: the end is complete before MoteurArrete goes out.
        arrivees_->fin_connexion.annuler();
        std::deque<RequeteMoteur> restes;
        {
            std::unique_lock verrou(arrivees_->verrou);
            arrivees_->condition.wait_for(verrou, std::chrono::seconds(5),
                                          [this] { return arrivees_->canal_ferme; });
            restes.swap(arrivees_->file);
        }
        for (auto& requete : restes) repondre(requete, echec(MOTEUR_ARRETE));
        evenements_.envoyer(protocole::MoteurArrete{});
        flux_ = Flux{};
        tampon_.clear();
        tampon_.shrink_to_fit();
    }

    Flux flux_;
    std::shared_ptr<Arrivees> arrivees_;
    Emetteur<EvenementMoteur> evenements_;
    OptionsConnexion options_;
    std::deque<RequeteMoteur> file_;
    std::optional<EnCours> en_cours_;
    std::chrono::steady_clock::time_point echeance_{};
    std::uint64_t compteur_ = 0;
    std::string tampon_;
    bool fini_ = false;
    std::minstd_rand hasard_{std::random_device{}()};
};

}  // namespace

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

void servir_connexion_moteur(Flux flux, Recepteur<RequeteMoteur> requetes,
                             Emetteur<EvenementMoteur> evenements, OptionsConnexion options) {
    auto arrivees = std::make_shared<Arrivees>();
    arrivees->eveil = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto partage = std::make_shared<Recepteur<RequeteMoteur>>(std::move(requetes));
    commun::taches::lancer_tache([arrivees, partage] { relayer_requetes(arrivees, std::move(*partage)); });
    Connexion connexion(std::move(flux), arrivees, std::move(evenements), options);
    connexion.servir();
}

void lancer_connexion_moteur(Flux flux, Recepteur<RequeteMoteur> requetes,
                             Emetteur<EvenementMoteur> evenements, OptionsConnexion options) {
    // A task is a copyable function: the move-only ends travel in a shared box.
    auto boite = std::make_shared<std::tuple<Flux, Recepteur<RequeteMoteur>, Emetteur<EvenementMoteur>>>(
        std::move(flux), std::move(requetes), std::move(evenements));
    commun::taches::lancer_tache([boite, options] {
        auto& [f, r, e] = *boite;
        servir_connexion_moteur(std::move(f), std::move(r), std::move(e), options);
    });
}

}  // namespace quorlin::moteur::connexion
