/*
 * Runs a program that plays the other party of a call and talks to it over its control port, with
 * JSON frames on one socket. Nothing reads that socket in the background: lire runs only while
 * commande or evenement waits, and sorts each frame into the replies or the events. Replies are
 * matched by token and events by predicate, and both leave their queue once returned. tous_ keeps
 * every event, which lets reoffert_apres look back over ones already consumed.
 */
#include "faux/correspondant.hpp"

#include "coffre/comptes.hpp"
#include "moteur/configuration.hpp"
#include "moteur/protocole.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace quorlin::faux {

using nlohmann::json;
namespace protocole = moteur::protocole;

std::filesystem::path Correspondant::executable() {
    return std::filesystem::path(QR_BINAIRES) / "programmes" / "baresip-quorlin";
}

Correspondant::Correspondant(bool enregistrement, int tonalite, bool conference) {
    // The control port is chosen free and let go before it is held here: on a busy machine
    // another program can take it in between, and the stand-in then stops at once. It is started
    // again on a port chosen anew.
    constexpr int DEMARRAGES = 5;
    // The count is tested after a failed start, so the fifth failure throws and there is no sixth
    // try. Only a false return leads to another try; an exception from demarrer ends construction
    // at once.
    for (int essai = 1; !demarrer(enregistrement, tonalite, conference); ++essai)
        if (essai == DEMARRAGES) throw std::runtime_error("le stand-in s'arrête à chaque démarrage");
}

bool Correspondant::demarrer(bool enregistrement, int tonalite, bool conference) {
    moteur::configuration::ParametresMoteur p;
    p.dossier_moteur = dossier_moteur();
    p.dossier_enregistrements = enregistrements();
    p.adresse_locale = "127.0.0.1";
    p.enregistrement_possible = enregistrement;
    auto port = moteur::configuration::ecrire_configuration_moteur(p);
    if (!port) throw std::runtime_error(port.erreur());
    // The written configuration is patched before the launch, since the program is pointed at this
    // folder with -f.
    if (tonalite != 0 || !conference) {
        const auto config = dossier_moteur() / "config";
        std::ifstream lu(config);
        std::string texte((std::istreambuf_iterator<char>(lu)), std::istreambuf_iterator<char>());
        // The line that starts with `cle`, replaced by `ligne` (removed when empty).
        const auto remplacer = [&](const std::string& cle, const std::string& ligne) {
            // The leading newline makes the key match only at the start of a line, and debut is
            // the index of that newline, not of the key.
            const auto debut = texte.find("\n" + cle);
            if (debut == std::string::npos) throw std::runtime_error("config sans " + cle);
            const auto fin = texte.find('\n', debut + 1);
            // In "a\nkey x\nb", debut is 1 and fin is 7. A new text replaces 5 characters and
            // keeps the newline at 7; an empty one removes 6, newline included, which leaves
            // "a\nb" with no blank line.
            texte.replace(debut + 1, fin - debut - (ligne.empty() ? 0 : 1), ligne);
        };
        if (tonalite != 0) remplacer("audio_source", "audio_source ausine," + std::to_string(tonalite));
        if (!conference) remplacer("module                  mixminus.so", "");
        std::ofstream(config, std::ios::trunc) << texte;
    }
    port_ = *port;
    port_tenu_ = PortTenu(port_);
    auto enfant = plateforme::processus::lancer(executable(), {"-f", p.dossier_moteur.string()});
    if (!enfant) throw std::runtime_error(enfant.erreur());
    processus_ = std::move(*enfant);
    // The stand-in listens only once it has written its engine's files and started it: on a
    // loaded machine that can take far longer than the core's own few seconds of attempts.
    constexpr auto pause = std::chrono::milliseconds(100);
    const auto fin = std::chrono::steady_clock::now() + DELAI;
    for (;;) {
        if (auto flux = moteur::connexion::connecter_port_controle(port_, processus_.pid(), 1, pause)) {
            flux_ = std::move(*flux);
            return true;
        }
        // A child that has ended gives false, so the constructor tries another port. One still
        // running but silent past DELAI throws instead, as a new port would not help it.
        if (processus_.etat() != plateforme::processus::Enfant::Etat::EnCours) return false;
        if (std::chrono::steady_clock::now() >= fin) throw std::runtime_error(std::string(moteur::connexion::MOTEUR_MUET));
        std::this_thread::sleep_for(pause);
    }
}

std::string Correspondant::envoyer(const std::string& nom, const std::string& parametres) {
    const std::string token = "t" + std::to_string(++compteur_);
    const auto trame = protocole::encoder_commande({nom, parametres}, token);
    // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would
    // kill the test. A partial write also throws, because the rest of the frame is never sent.
    if (::send(flux_.descripteur(), trame.data(), trame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(trame.size()))
        throw std::runtime_error("écriture impossible");
    return token;
}

Correspondant::Reponse Correspondant::commande(const std::string& nom, const std::string& parametres) {
    const std::string token = envoyer(nom, parametres);
    const auto fin = std::chrono::steady_clock::now() + DELAI;
    for (bool echu = false;;) {
        // The queue is searched before any read, since the reply may have arrived during an
        // earlier wait. Replies to other tokens, such as those of a bare envoyer, stay queued.
        for (auto it = reponses_.begin(); it != reponses_.end(); ++it) {
            if (it->value("token", "") != token) continue;
            Reponse r{it->value("ok", false), it->value("data", "")};
            reponses_.erase(it);
            return r;
        }
        if (echu) throw std::runtime_error("pas de réponse à " + nom);
        // Set after the search and before the read: once time is up, one last read and one last
        // search still take place before the throw.
        echu = std::chrono::steady_clock::now() >= fin;
        if (!lire(fin)) throw std::runtime_error("pas de réponse à " + nom);
    }
}

json Correspondant::evenement(const std::function<bool(const json&)>& choisir, std::chrono::milliseconds delai) {
    const auto fin = std::chrono::steady_clock::now() + delai;
    for (bool echu = false;;) {
        for (auto it = evenements_.begin(); it != evenements_.end(); ++it) {
            if (!choisir(*it)) continue;
            // Copied out before the erase, which destroys the element. Being consumed, the event
            // is not returned again, so a repeated call gives the next match.
            json e = *it;
            evenements_.erase(it);
            return e;
        }
        if (echu) return json();
        echu = std::chrono::steady_clock::now() >= fin;
        if (!lire(fin)) return json();
    }
}

json Correspondant::evenement(const std::string& type, const std::string& id) {
    // An empty `id` accepts the event of any call.
    return evenement([&](const json& e) { return e.value("type", "") == type && (id.empty() || e.value("id", "") == id); });
}

// Consumes matching events one by one until a wait yields none, and keeps the last path.
// "sndfile,dump,/tmp/x-dec.wav" gives "/tmp/x-dec.wav".
std::filesystem::path Correspondant::dernier_recu(std::filesystem::path actuel, std::chrono::milliseconds delai) {
    const std::string prefixe = "sndfile,dump,";
    for (;;) {
        const auto dump = evenement(
            [&](const json& e) {
                const std::string param = e.value("param", "");
                return e.value("type", "") == "MODULE" && param.starts_with(prefixe) && param.ends_with("-dec.wav");
            },
            delai);
        if (dump.is_null()) return actuel;
        actuel = dump.value("param", "").substr(prefixe.size());
        // The full wait is only for the first event; later ones must be queued already or arrive
        // within a millisecond.
        delai = std::chrono::milliseconds(1);
    }
}

void Correspondant::synchroniser() {
    for (int i = 0; i < 2; ++i)
        if (!commande("reginfo").ok) throw std::runtime_error("le moteur ne répond pas");
}

// Looks only at events already received and reads nothing from the socket, so synchroniser belongs
// before it when the latest ones matter.
bool Correspondant::reoffert_apres(const json& apres, const std::string& id) const {
    // The last one alike: two holds of the same call are the same text.
    const auto dernier = std::find(tous_.rbegin(), tous_.rend(), apres);
    if (dernier == tous_.rend()) throw std::runtime_error("événement inconnu : " + apres.dump());
    // base() of the reverse iterator is the element just after the match. With hold, resume, hold
    // and `apres` equal to hold, the match is the third event, nothing follows, and the result is
    // false; a search from the front would have said true.
    return std::any_of(dernier.base(), tous_.end(), [&](const json& e) {
        const auto type = e.value("type", "");
        return e.value("id", "") == id && (type == "CALL_HOLD" || type == "CALL_RESUME" ||
                                          (type == "CALL_REMOTE_SDP" && e.value("param", "") == "offer"));
    });
}

void Correspondant::inscrire(const std::string& utilisateur, const std::string& domaine, const std::string& codecs) {
    const coffre::comptes::CompteSip compte{utilisateur, "secret-" + utilisateur, domaine, "", "", "", "udp"};
    auto ligne = moteur::configuration::composer_ligne_compte(compte, 600);
    if (!codecs.empty()) {
        const std::string cle = ";audio_codecs=";
        const auto debut = ligne.find(cle);
        if (debut == std::string::npos) throw std::runtime_error("ligne de compte sans audio_codecs");
        const auto fin = ligne.find(';', debut + 1);
        // Replaces from the key's own semicolon up to the next one, or to the end of the line:
        // ";audio_codecs=a,b;x=1" with "c" becomes ";audio_codecs=c;x=1".
        ligne.replace(debut, (fin == std::string::npos ? ligne.size() : fin) - debut, cle + codecs);
    }
    const auto r = commande("uanew", ligne);
    if (!r.ok) throw std::runtime_error(r.data);
    // The reply to uanew and the registration are separate: the latter is known only from this
    // event.
    if (evenement("REGISTER_OK").is_null()) throw std::runtime_error("pas d'inscription de " + utilisateur);
}

// One wait and one read. True means that bytes arrived, not that a whole frame did, so callers
// search again and loop. False covers a timeout, a closed connection and a framing error alike.
bool Correspondant::lire(std::chrono::steady_clock::time_point fin) {
    // A wait that has run out still takes what has already arrived (once, its caller then stops):
    // looking over many kept events can outlast a short wait, which would never read new ones.
    const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    pollfd p{flux_.descripteur(), POLLIN, 0};
    // Clamped at zero because a negative timeout would make poll wait without limit.
    if (::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(reste.count(), 0))) <= 0) return false;
    char tampon[16384];
    const auto n = ::recv(flux_.descripteur(), tampon, sizeof tampon, 0);
    if (n <= 0) return false;
    // tampon_ outlives the call, since a frame can be split across two reads.
    tampon_.append(tampon, static_cast<std::size_t>(n));
    auto trames = protocole::extraire_trames(tampon_);
    if (!trames) return false;
    for (const auto& t : *trames) {
        auto objet = json::parse(t);
        if (objet.value("response", false)) {
            reponses_.push_back(std::move(objet));
        } else {
            // This push copies and the next one moves, so their order matters.
            tous_.push_back(objet);
            evenements_.push_back(std::move(objet));
        }
    }
    return true;
}

// "call id: 7f3a\n" gives "7f3a"; a refused command or any other text gives an empty id.
std::string id_de_numerotation(const Correspondant::Reponse& reponse) {
    const std::string prefixe = "call id: ";
    if (!reponse.ok || !reponse.data.starts_with(prefixe)) return {};
    auto id = reponse.data.substr(prefixe.size());
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

}  // namespace quorlin::faux
