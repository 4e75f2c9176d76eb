/*
 * Checks the engine connection against a fake engine run as a child process: what callers get
 * back, which events come out, and which commands the fake logged as received. Most tests build a
 * Connexion, send lists of commands through it, and steer the child with scenario lines plus two
 * signals: SIGUSR1 lets a held reply go, SIGUSR2 makes the child send its "suite" frames. Replies
 * and events leave the same socket by separate paths, so a test often checks one while the other
 * is blocked or abandoned. The last test replaces the engine with a listening socket of its own,
 * to see when a password line is written.
 */
#include "moteur/connexion.hpp"

#include "faux/attente.hpp"
#include "moteur/commandes.hpp"
#include "moteur/moteur_essai.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace quorlin::moteur::connexion {
namespace {

using namespace std::chrono_literals;
using essai::MoteurFaux;
using protocole::CommandeControle;
using protocole::EvenementMoteur;
namespace taches = commun::taches;

// The fake engine, connected, with its connection's reader running.
class Connexion {
public:
    // The order matters: the child must be running before its port can be joined, and the event
    // channel must exist before the connection starts, because the connection takes the sending
    // end. A failed connection throws, so a constructed fixture is a connected one.
    explicit Connexion(const std::string& scenario, std::chrono::milliseconds delai_ecriture = 10s)
        : faux_(scenario), enfant_(faux_.lancer()) {
        auto flux = connecter_port_controle(faux_.port(), enfant_.pid());
        if (!flux) throw std::runtime_error(flux.erreur());
        auto [emetteur, evenements] = taches::canal<EvenementMoteur>();
        evenements_ = std::move(evenements);
        requetes_ = lancer_connexion_moteur(std::move(*flux), std::move(emetteur), {enfant_.pid(), delai_ecriture});
    }

    // Must not be called after lacher_requetes, since it dereferences the optional. The returned
    // reply can be awaited later, which lets a test queue several requests before reading the
    // first answer.
    commandes::ReponseMoteur envoyer(std::vector<CommandeControle> liste) {
        return commandes::envoyer_requete(*requetes_, std::move(liste));
    }
    void lacher_requetes() { requetes_.reset(); }

    // The next event, or EvenementIgnore when none comes within `duree`.
    EvenementMoteur evenement(std::chrono::milliseconds duree = 10s) {
        // A timeout and a real EvenementIgnore give the same value, so tests use it to mean that
        // nothing of interest came.
        return evenements_.recevoir_pour(duree).value_or(protocole::EvenementIgnore{});
    }
    bool evenements_fermes(std::chrono::milliseconds duree = 10s) {
        return essai::attendre_que([&] { return evenements_.ferme(); }, duree);
    }

    const MoteurFaux& faux() const { return faux_; }
    pid_t pid() const { return enfant_.pid(); }

private:
    // Declared before enfant_, whose initialiser calls faux_.lancer(). Destruction runs in
    // reverse, so the request sender goes before the child process and the child before the fake
    // that launched it.
    MoteurFaux faux_;
    plateforme::processus::Enfant enfant_;
    // Optional only so that a test can drop the last sender while the rest of the fixture lives
    // on.
    std::optional<EmetteurRequetes> requetes_;
    taches::Recepteur<EvenementMoteur> evenements_;
};

// Takes the reply by reference because a wait that runs out does not use it up: the same reply can
// be awaited again. The local error "pas de réponse" keeps a timeout distinct from the errors the
// connection itself gives.
ResultatMoteur resultat(commandes::ReponseMoteur& reponse, std::chrono::milliseconds duree = 10s) {
    return reponse.attendre_pour(duree).value_or(commun::erreur("pas de réponse"));
}

// Flattens success and failure into one string, so one comparison checks both the outcome and its
// text. A command accepted without data gives "".
std::string texte(const ResultatMoteur& r) { return r ? r.valeur() : "échec : " + r.erreur(); }
std::string echec(std::string_view t) { return "échec : " + std::string(t); }

TEST(ConnexionMoteur, UneCommandeALaFoisAvecSesJetons) {
    Connexion c("uanew retenir\n");
    auto premiere = c.envoyer({{"uanew", "<sip:a@b>;auth_pass=x"}});
    auto seconde = c.envoyer({{"dnd", "yes"}});
    ASSERT_TRUE(c.faux().attendre_ligne("recu t1 uanew"));
    // Nothing signals that a command was not sent, so the test leaves a window in which a second
    // one written too early would show up in the log.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.faux().lignes("recu").size(), 1u) << "la seconde commande est partie avant la réponse";
    ::kill(c.pid(), SIGUSR1);
    EXPECT_EQ(texte(resultat(premiere)), "");
    EXPECT_EQ(texte(resultat(seconde)), "");
    EXPECT_EQ(c.faux().lignes("recu"),
              (std::vector<std::string>{"recu t1 uanew <sip:a@b>;auth_pass=x en_attente=0",
                                        "recu t2 dnd yes en_attente=0"}));
}

TEST(ConnexionMoteur, PaireDeCommandes) {
    Connexion c(
        "callfind attendre 200\n"
        "callfind repondre trouvé\n"
        "mute repondre coupé\n"
        "sndcode refuser call not found\n");
    auto paire = c.envoyer({{"callfind", "c1"}, {"mute", "yes"}});
    // Sent while callfind is still waiting out its 200 ms, so it could slip between the two
    // commands of the pair. The log below must show it third, as t3.
    auto entre_deux = c.envoyer({{"dnd", "no"}});
    // A pair gives one result, that of its last command: "coupé" from mute, not "trouvé" from
    // callfind.
    EXPECT_EQ(texte(resultat(paire)), "coupé");
    EXPECT_EQ(texte(resultat(entre_deux)), "");
    // A refused first command ends the request: its second command is never written.
    auto refusee = c.envoyer({{"sndcode", "1"}, {"mute", "no"}});
    EXPECT_EQ(texte(resultat(refusee)), echec("call not found"));
    // An empty list succeeds without writing anything or using a token: sndcode is t4 and the next
    // dnd is t5. The mute dropped after the refusal uses none either.
    auto vide = c.envoyer({});
    EXPECT_EQ(texte(resultat(vide)), "");
    auto apres = c.envoyer({{"dnd", "yes"}});
    EXPECT_EQ(texte(resultat(apres)), "");
    EXPECT_EQ(c.faux().lignes("recu"),
              (std::vector<std::string>{"recu t1 callfind c1 en_attente=0", "recu t2 mute yes en_attente=0",
                                        "recu t3 dnd no en_attente=0", "recu t4 sndcode 1 en_attente=0",
                                        "recu t5 dnd yes en_attente=0"}));
}

TEST(ConnexionMoteur, EvenementsEtTramesInattendues) {
    // Between two good events come an unknown event type, a reply whose token t0 matches no
    // command, and a frame that is not JSON. None of them may end the connection or be taken for
    // the answer to dial.
    Connexion c(
        R"(dial trame {"event":true,"type":"CALL_OUTGOING","id":"c1","peeruri":"sip:2@x"})" "\n"
        R"(dial trame {"event":true,"type":"INCONNU","id":"c1"})" "\n"
        R"(dial trame {"response":true,"ok":false,"data":"ancien","token":"t0"})" "\n"
        "dial trame pas du json\n"
        R"(dial trame {"event":true,"type":"CALL_RINGING","id":"c1"})" "\n"
        "dial repondre call id: c1\n");
    auto appel = c.envoyer({{"dial", "sip:2@x"}});
    EXPECT_EQ(texte(resultat(appel)), "call id: c1");
    EXPECT_EQ(c.evenement(), (EvenementMoteur{protocole::AppelSortant{"c1", "sip:2@x"}}));
    // Read straight after the first event, so an unknown frame passed on as an event would turn up
    // here instead.
    EXPECT_EQ(c.evenement(), (EvenementMoteur{protocole::AppelSonne{"c1"}}));
    EXPECT_EQ(c.evenement(200ms), (EvenementMoteur{protocole::EvenementIgnore{}}));
}

TEST(ConnexionMoteur, FinDeConnexionAvecRequetesEnAttente) {
    struct Cas {
        std::string nom;
        std::string scenario;
        bool lacher_requetes;
        bool pendant_attente = false;   // dropped while a caller reads the socket for its reply
    };
    // The fake sends this as a netstring, length first. size() counts bytes, not letters, so the
    // accented letter weighs what it really takes on the wire. The "zz:" that follows is no valid
    // length and breaks the stream after a whole reply to t1, yet the caller is still expected to
    // get MOTEUR_ARRETE.
    const std::string reponse = R"({"response":true,"ok":true,"data":"appliquée","token":"t1"})";
    const Cas cas[] = {
        {"le moteur ferme", "uanew attendre 200\nuanew fermer\n", false},
        {"trame malformée après une réponse complète",
         "uanew attendre 200\nuanew brut " + std::to_string(reponse.size()) + ":" + reponse + ",zz:\n", false},
        {"le moteur quitte", "uanew attendre 200\nuanew quitter\n", false},
        {"dernier émetteur lâché", "uanew retenir\n", true},
        {"dernier émetteur lâché pendant qu'un appelant attend", "uanew retenir\n", true, true},
    };
    for (const auto& k : cas) {
        SCOPED_TRACE(k.nom);
        Connexion c(k.scenario);
        auto en_vol = c.envoyer({{"uanew", "<sip:a@b>"}});
        auto seconde = c.envoyer({{"hangup", "c1"}});
        auto troisieme = c.envoyer({{"callfind", "c1"}, {"mute", "yes"}});
        // Fixes the starting state for each case: the first command is in flight, the other two
        // requests are still queued.
        ASSERT_TRUE(c.faux().attendre_ligne("recu t1"));
        std::thread lacheur;
        if (k.lacher_requetes && k.pendant_attente)
            lacheur = std::thread([&c] {
                // Gives the main thread time to be blocked in resultat. The requests were sent
                // before this thread started, so nothing else touches the sender while it is
                // reset.
                std::this_thread::sleep_for(200ms);
                c.lacher_requetes();
            });
        else if (k.lacher_requetes)
            c.lacher_requetes();
        EXPECT_EQ(texte(resultat(en_vol)), echec(MOTEUR_ARRETE));
        // The thread holds a reference to c, which dies at the end of this iteration.
        if (lacheur.joinable()) lacheur.join();
        EXPECT_EQ(texte(resultat(seconde)), echec(MOTEUR_ARRETE));
        EXPECT_EQ(texte(resultat(troisieme)), echec(MOTEUR_ARRETE));
        // The stop event comes before the channel closes, so a listener learns of the end before
        // it finds the channel closed.
        EXPECT_EQ(c.evenement(), (EvenementMoteur{protocole::MoteurArrete{}}));
        EXPECT_TRUE(c.evenements_fermes());
        // The queued requests failed without being written: only t1 reached the engine.
        EXPECT_EQ(c.faux().lignes("recu").size(), 1u);
        // Skipped when the sender was dropped, as there is then nothing to send through.
        if (!k.lacher_requetes) {
            // Once the connection has ended, a request is answered at once, never queued.
            auto tardive = c.envoyer({{"dnd", "yes"}});
            EXPECT_EQ(texte(resultat(tardive, 0ms)), echec(MOTEUR_ARRETE));
        }
    }
}

// A caller whose wait runs out stops reading: what the engine sends next reaches the events and
// the replies all the same.
TEST(ConnexionMoteur, UnAppelantQuiRenonceLaisseLaLecture) {
    Connexion c("dnd retenir\n"
                R"(suite trame {"event":true,"type":"CALL_RINGING","id":"c1"})" "\n");
    auto reponse = c.envoyer({{"dnd", "yes"}});
    ASSERT_TRUE(c.faux().attendre_ligne("recu t1 dnd"));
    // The caller gives up here while t1 is still unanswered, and nobody is waiting on a reply when
    // SIGUSR2 brings the event.
    EXPECT_EQ(texte(resultat(reponse, 100ms)), "échec : pas de réponse");
    ::kill(c.pid(), SIGUSR2);
    EXPECT_EQ(c.evenement(), (EvenementMoteur{protocole::AppelSonne{"c1"}}));
    ::kill(c.pid(), SIGUSR1);
    ASSERT_TRUE(c.faux().attendre_ligne("repondu t1"));
    auto suivante = c.envoyer({{"hangup", "c1"}});
    EXPECT_EQ(texte(resultat(suivante)), "");
    // No wait is needed: the reply to t1 was sent before hangup was even written, and hangup has
    // been answered. The late reply was kept for the caller that gave up.
    EXPECT_EQ(texte(resultat(reponse, 0ms)), "");
}

// An engine slow to answer keeps its connection, and the calls it holds, for as long as it takes:
// the commands queued behind the one in flight wait, then are answered in order.
TEST(ConnexionMoteur, UneReponseQuiTardeNeFermeRien) {
    // A short write delay: it bounds writing a command, never the wait for its reply.
    Connexion c("dnd retenir\n"
                R"(suite trame {"event":true,"type":"CALL_RINGING","id":"c1"})" "\n",
                300ms);
    auto reponse = c.envoyer({{"dnd", "yes"}});
    auto suivante = c.envoyer({{"hangup", "c1"}});
    ASSERT_TRUE(c.faux().attendre_ligne("recu t1 dnd"));
    // Waits 1 s, over three times the 300 ms write delay, so a delay wrongly applied to the reply
    // would have ended the connection by now.
    EXPECT_EQ(texte(resultat(reponse, 1s)), "échec : pas de réponse");
    ::kill(c.pid(), SIGUSR2);
    EXPECT_EQ(c.evenement(), (EvenementMoteur{protocole::AppelSonne{"c1"}}));
    EXPECT_EQ(c.faux().lignes("recu").size(), 1u);
    ::kill(c.pid(), SIGUSR1);
    EXPECT_EQ(texte(resultat(reponse)), "");
    EXPECT_EQ(texte(resultat(suivante)), "");
    EXPECT_EQ(c.faux().lignes("recu").size(), 2u);
}

// The reply and a burst of events larger than one read, come at once while the caller waits: the
// caller goes with its reply, and the rest of the burst still reaches the events.
TEST(ConnexionMoteur, RafaleAuDelaDUneLecture) {
    // The token is written by hand as t1, which holds because dnd is the first command on this
    // connection.
    std::string rafale = protocole::encoder_netstring(R"({"response":true,"ok":true,"data":"","token":"t1"})");
    // Five events of a little over 8000 bytes each make a burst of about 40 kB.
    constexpr int EVENEMENTS = 5;
    for (int i = 0; i < EVENEMENTS; ++i)
        rafale += protocole::encoder_netstring(R"({"event":true,"type":"CALL_RINGING","id":"c)" + std::to_string(i) +
                                               R"(","param":")" + std::string(8000, 'x') + R"("})");
    // The 300 ms pause lets the caller start waiting before the bytes arrive. The burst holds no
    // line break, so it fits on one scenario line.
    Connexion c("dnd attendre 300\ndnd brut " + rafale + "\ndnd ignorer\n");
    auto reponse = c.envoyer({{"dnd", "yes"}});
    EXPECT_EQ(texte(resultat(reponse)), "");
    for (int i = 0; i < EVENEMENTS; ++i)
        EXPECT_EQ(c.evenement(), (EvenementMoteur{protocole::AppelSonne{"c" + std::to_string(i)}})) << i;
}

// Callers on several threads write their own commands: still one command on the wire at a time,
// a pair's second command right after its first, and every caller gets its own answer.
TEST(ConnexionMoteur, AppelantsConcurrents) {
    // The star holds the reply to every command, so each one needs its own SIGUSR1.
    Connexion c("* retenir\n");
    constexpr int FILS = 6;
    std::vector<std::thread> fils;
    // Sized before the threads start and never resized, so each thread writes its own slot without
    // a lock.
    std::vector<std::string> textes(FILS);
    for (int i = 0; i < FILS; ++i)
        fils.emplace_back([&, i] {
            auto seule = c.envoyer({{"dnd", std::to_string(i)}});
            auto paire = c.envoyer({{"callfind", std::to_string(i)}, {"mute", std::to_string(i)}});
            textes[static_cast<std::size_t>(i)] = texte(resultat(seule)) + "|" + texte(resultat(paire));
        });
    // Each held reply is let go only once no second command has come beside it.
    constexpr std::size_t COMMANDES = FILS * 3;
    // Six threads with three commands each make 18 rounds. Waiting for the next command before
    // signalling again also keeps two SIGUSR1 from merging into one, since pending standard
    // signals are not counted.
    for (std::size_t recues = 1; recues <= COMMANDES; ++recues) {
        ASSERT_TRUE(c.faux().attendre_ligne("recu", recues));
        std::this_thread::sleep_for(30ms);
        ASSERT_EQ(c.faux().lignes("recu").size(), recues) << "une commande est partie avant la réponse";
        ::kill(c.pid(), SIGUSR1);
    }
    for (auto& f : fils) f.join();
    // Each thread joins two empty successes around the bar; an error or a timeout would add text.
    EXPECT_EQ(textes, std::vector<std::string>(FILS, "|"));
    const auto recues = c.faux().lignes("recu");
    ASSERT_EQ(recues.size(), COMMANDES);
    for (std::size_t k = 0; k < recues.size(); ++k) {
        EXPECT_TRUE(recues[k].starts_with("recu t" + std::to_string(k + 1) + " ")) << recues[k];
        EXPECT_TRUE(recues[k].ends_with(" en_attente=0")) << recues[k];
        if (recues[k].find(" callfind ") != std::string::npos) {
            // A callfind on the last line would have no mute after it, and the next lookup would
            // read past the end.
            ASSERT_LT(k + 1, recues.size());
            // " callfind " is 10 characters long, and one digit is enough as thread numbers stop
            // at 5. For "recu t4 callfind 3 en_attente=0" this gives "3", and the next line must
            // hold " mute 3 ".
            const auto numero = recues[k].substr(recues[k].find(" callfind ") + 10, 1);
            EXPECT_NE(recues[k + 1].find(" mute " + numero + " "), std::string::npos) << recues[k + 1];
        }
    }
}

// A listener of the test's own stands where the engine's control port should be.
class EcouteurEtranger {
public:
    EcouteurEtranger() {
        ecoute_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the system picks a free one; getsockname then writes the
        // chosen port back here.
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t taille = sizeof adresse;
        ::bind(ecoute_, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse);
        ::listen(ecoute_, 4);
        ::getsockname(ecoute_, reinterpret_cast<sockaddr*>(&adresse), &taille);
        port_ = ntohs(adresse.sin_port);
    }
    ~EcouteurEtranger() { ::close(ecoute_); }
    std::uint16_t port() const { return port_; }
    // Blocks until a connection is there, and hands the caller a descriptor to own.
    int accepter() const { return ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC); }
    // Returns as soon as the connection sits in the listening queue, so one thread can call this
    // and then accepter.
    Flux connecter() const {
        Flux flux(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_port = htons(port_);
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(flux.descripteur(), reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0)
            throw std::runtime_error("connexion impossible");
        return flux;
    }

private:
    int ecoute_ = -1;
    std::uint16_t port_ = 0;
};

TEST(ConnexionMoteur, MotDePasseSeulementVersLeMoteurDemarre) {
    MoteurFaux faux("sans_ecoute\n");
    auto enfant = faux.lancer();
    {
        // Confined to this block so that the second listener starts with an empty queue: a
        // connection left over from this attempt would otherwise be the first one accepted below.
        EcouteurEtranger etranger;
        // The port is open, but its listener belongs to the test process and not to the child
        // whose pid is given, so the call must fail.
        auto refuse = connecter_port_controle(etranger.port(), enfant.pid(), 3, 20ms);
        ASSERT_FALSE(refuse);
        EXPECT_EQ(refuse.erreur(), MOTEUR_MUET);
    }
    EcouteurEtranger etranger;

    // Connected all the same (the port changed hands after the check): the account line is
    // not written, and the connection ends as a broken one.
    Flux flux = etranger.connecter();
    Flux accepte(etranger.accepter());
    auto [emetteur, evenements] = taches::canal<EvenementMoteur>();
    // The sender stays alive to the end of the test, so the stop seen below cannot come from a
    // dropped sender.
    const auto requetes = lancer_connexion_moteur(std::move(flux), std::move(emetteur), {enfant.pid(), 10s});
    auto compte = commandes::envoyer_requete(requetes, {{"uanew", "<sip:a@b>;auth_pass=secret"}});
    EXPECT_EQ(texte(resultat(compte)), echec(MOTEUR_DECONNECTE));
    EXPECT_EQ(evenements.recevoir_pour(essais::ATTENTE_MAX), (std::optional<EvenementMoteur>{protocole::MoteurArrete{}}));
    char octet;
    // A result of 0 means the other end closed without sending a byte; a written account line
    // would give 1.
    EXPECT_EQ(::recv(accepte.descripteur(), &octet, 1, 0), 0) << "des octets sont partis vers l'étranger";

    // The same connection with our own process group as the engine's writes the line.
    Flux flux2 = etranger.connecter();
    Flux accepte2(etranger.accepter());
    auto [emetteur2, evenements2] = taches::canal<EvenementMoteur>();
    const auto requetes2 = lancer_connexion_moteur(std::move(flux2), std::move(emetteur2), {::getpid(), 10s});
    auto compte2 = commandes::envoyer_requete(requetes2, {{"uanew", "x;auth_pass=secret"}});
    char tampon[128];
    // Reads the raw bytes instead of awaiting compte2, because nothing at this end ever replies.
    const ssize_t lu = ::recv(accepte2.descripteur(), tampon, sizeof tampon, 0);
    EXPECT_GT(lu, 0);
    // The clamp turns a failed read of -1 into an empty string instead of a huge length.
    EXPECT_NE(std::string(tampon, static_cast<std::size_t>(std::max<ssize_t>(lu, 0))).find("\"uanew\""),
              std::string::npos);
}

}  // namespace
}  // namespace quorlin::moteur::connexion
