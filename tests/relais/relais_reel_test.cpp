// The engine stand-in over real engines on loopback: two or three stand-ins, each over its own
// Debian baresip 1.0.0, registered with a kamailio registrar. The core's side of the link is a
// plain control client here, so that every frame the stand-in sends can be looked at.

#include "faux/attente.hpp"
#include "faux/correspondant.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/port_tenu.hpp"
#include "faux/registraire.hpp"
#include "faux/tonalites_entendues.hpp"
#include "moteur/configuration.hpp"
#include "moteur/protocole.hpp"
#include "plateforme/processus.hpp"
#include "relais.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <fstream>
#include <thread>

namespace quorlin::relais {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace protocole = moteur::protocole;

using StandIn = faux::Correspondant;
using faux::id_de_numerotation;

// The kinds the core decodes from an event frame.
protocole::EvenementMoteur decoder(const json& e) {
    const auto lu = protocole::lire_trame(e.dump());
    const auto* evenement = std::get_if<protocole::EvenementMoteur>(&lu);
    return evenement ? *evenement : protocole::EvenementMoteur{protocole::EvenementIgnore{}};
}

class RelaisReel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible())
            GTEST_SKIP() << "baresip ou kamailio absent (paquets baresip-core et kamailio)";
        registraire_.emplace(std::map<std::string, std::string>{
            {"alice", "secret-alice"}, {"bob", "secret-bob"}, {"carole", "secret-carole"}});
        domaine_ = "127.0.0.1:" + std::to_string(registraire_->port());
    }
    std::string adresse(const std::string& utilisateur) const { return "sip:" + utilisateur + "@" + domaine_; }

    std::optional<faux::Registraire> registraire_;
    std::string domaine_;
};

TEST_F(RelaisReel, AppelParIdentifiant) {
    StandIn a, b;
    a.inscrire("alice", domaine_);
    b.inscrire("bob", domaine_);

    // The dial reply names the call, and CALL_OUTGOING comes before any other event of it.
    const auto id_a = id_de_numerotation(a.commande("dial", adresse("bob")));
    ASSERT_FALSE(id_a.empty());
    const auto sortant = a.evenement([&](const json& e) { return e.value("id", "") == id_a; });
    EXPECT_EQ(decoder(sortant), (protocole::EvenementMoteur{protocole::AppelSortant{id_a, adresse("bob")}}));

    const auto entrant = b.evenement("CALL_INCOMING");
    const std::string id_b = entrant.value("id", "");
    ASSERT_FALSE(id_b.empty());
    EXPECT_EQ(b.commande("accept", id_b).ok, true);
    EXPECT_FALSE(a.evenement("CALL_ESTABLISHED", id_a).is_null());
    EXPECT_FALSE(b.evenement("CALL_ESTABLISHED", id_b).is_null());

    // Both accounts list mono opus first (the core's own account line): it leads the formats the
    // call offered, and so carries the call.
    EXPECT_TRUE(a.commande("callfind", id_a).ok);
    const auto etat = a.commande("callstat").data;
    const auto formats = etat.find("local formats:\n");
    ASSERT_NE(formats, std::string::npos) << etat;
    const auto premier = etat.substr(formats, etat.find('\n', etat.find('\n', formats) + 1) - formats);
    EXPECT_NE(premier.find(" opus/48000/"), std::string::npos) << etat;

    // DTMF on the named call reaches the peer.
    EXPECT_TRUE(a.commande("callfind", id_a).ok);
    EXPECT_TRUE(a.commande("sndcode", "7").ok);
    EXPECT_EQ(b.evenement("CALL_DTMF_START", id_b).value("param", ""), "7");

    // Hold and resume by id: the peer sees the media direction change.
    EXPECT_TRUE(a.commande("hold", id_a).ok);
    EXPECT_EQ(decoder(b.evenement("CALL_HOLD", id_b)), (protocole::EvenementMoteur{protocole::AttenteDistante{id_b}}));
    EXPECT_TRUE(a.commande("resume", id_a).ok);
    EXPECT_EQ(decoder(b.evenement("CALL_RESUME", id_b)), (protocole::EvenementMoteur{protocole::RepriseDistante{id_b}}));

    // Mute is a state, not a toggle.
    EXPECT_TRUE(a.commande("callfind", id_a).ok);
    const auto muet = a.commande("mute", "yes");
    EXPECT_TRUE(muet.ok);
    EXPECT_NE(muet.data.find("call muted"), std::string::npos) << muet.data;
    EXPECT_EQ(a.commande("mute", "yes").data, "");
    EXPECT_NE(a.commande("mute", "no").data.find("un-muted"), std::string::npos);

    // An unknown id is refused and touches nothing.
    const auto inconnu = b.commande("hangup", "inconnu");
    EXPECT_FALSE(inconnu.ok);
    EXPECT_EQ(inconnu.data, "call not found (id=inconnu)\n");
    EXPECT_FALSE(b.commande("callfind", "inconnu").ok);

    EXPECT_TRUE(a.commande("hangup", id_a).ok);
    EXPECT_FALSE(a.evenement("CALL_CLOSED", id_a).is_null());
    EXPECT_FALSE(b.evenement("CALL_CLOSED", id_b).is_null());
}

TEST_F(RelaisReel, DeuxAppelsEntrantsChacunParSonIdentifiant) {
    StandIn a, b, c;
    a.inscrire("alice", domaine_);
    b.inscrire("bob", domaine_);
    c.inscrire("carole", domaine_);

    const auto id_alice = id_de_numerotation(a.commande("dial", adresse("bob")));
    const auto depuis_alice = b.evenement("CALL_INCOMING");
    const auto id_carole = id_de_numerotation(c.commande("dial", adresse("bob")));
    const auto depuis_carole = b.evenement("CALL_INCOMING");
    ASSERT_FALSE(id_alice.empty());
    ASSERT_FALSE(id_carole.empty());
    ASSERT_NE(depuis_alice.value("peeruri", "").find("alice"), std::string::npos);
    ASSERT_NE(depuis_carole.value("peeruri", "").find("carole"), std::string::npos);

    // The call that rang first is answered although the other is the engine's current one.
    EXPECT_TRUE(b.commande("accept", depuis_alice.value("id", "")).ok);
    EXPECT_FALSE(a.evenement("CALL_ESTABLISHED", id_alice).is_null());
    EXPECT_FALSE(b.evenement("CALL_ESTABLISHED", depuis_alice.value("id", "")).is_null());

    // Hanging up the other one ends it alone.
    EXPECT_TRUE(b.commande("hangup", depuis_carole.value("id", "")).ok);
    EXPECT_FALSE(c.evenement("CALL_CLOSED", id_carole).is_null());
    EXPECT_TRUE(b.commande("hangup", depuis_alice.value("id", "")).ok);
    EXPECT_FALSE(a.evenement("CALL_CLOSED", id_alice).is_null());
    const auto ferme_alice = std::count_if(a.recus().begin(), a.recus().end(), [](const json& e) {
        return e.value("type", "") == "CALL_ESTABLISHED";
    });
    EXPECT_EQ(ferme_alice, 1);
}

// A call held stays held whatever the other calls do. Left to itself, 1.0.0 resumes the last call
// it holds whenever a call ends, and answering a call holds the one before it in a way it later
// undoes: the held peer would hear the office again while the user still holds it.
TEST_F(RelaisReel, LAttenteTientQuandUnAutreAppelFinit) {
    StandIn a, b, c;
    a.inscrire("alice", domaine_);
    b.inscrire("bob", domaine_);
    c.inscrire("carole", domaine_);
    const auto id_a = id_de_numerotation(a.commande("dial", adresse("bob")));
    const auto id_b = b.evenement("CALL_INCOMING").value("id", "");
    ASSERT_TRUE(b.commande("accept", id_b).ok);
    ASSERT_FALSE(a.evenement("CALL_ESTABLISHED", id_a).is_null());
    ASSERT_TRUE(a.commande("hold", id_a).ok);
    const auto tenu = b.evenement("CALL_HOLD", id_b);
    ASSERT_FALSE(tenu.is_null());
    // Holding it again sends nothing: it already is.
    ASSERT_TRUE(a.commande("hold", id_a).ok);
    const auto toujours_tenu = [&](const std::string& etape) {
        b.synchroniser();
        EXPECT_FALSE(b.reoffert_apres(tenu, id_b)) << etape;
    };

    // A dial nobody answers for (404).
    const auto refuse = id_de_numerotation(a.commande("dial", adresse("personne")));
    ASSERT_FALSE(refuse.empty());
    ASSERT_FALSE(a.evenement("CALL_CLOSED", refuse).is_null());
    toujours_tenu("appel refusé");

    // A second call answered by its peer, who then hangs up.
    const auto vers_carole = id_de_numerotation(a.commande("dial", adresse("carole")));
    const auto chez_carole = c.evenement("CALL_INCOMING").value("id", "");
    ASSERT_TRUE(c.commande("accept", chez_carole).ok);
    ASSERT_FALSE(a.evenement("CALL_ESTABLISHED", vers_carole).is_null());
    ASSERT_TRUE(c.commande("hangup", chez_carole).ok);
    ASSERT_FALSE(a.evenement("CALL_CLOSED", vers_carole).is_null());
    toujours_tenu("raccroché par le correspondant");

    // A call answered here, then hung up here.
    ASSERT_FALSE(id_de_numerotation(c.commande("dial", adresse("alice"))).empty());
    const auto de_carole = a.evenement("CALL_INCOMING").value("id", "");
    ASSERT_TRUE(a.commande("accept", de_carole).ok);
    ASSERT_FALSE(a.evenement("CALL_ESTABLISHED", de_carole).is_null());
    toujours_tenu("décroché ici");
    ASSERT_TRUE(a.commande("hangup", de_carole).ok);
    ASSERT_FALSE(a.evenement("CALL_CLOSED", de_carole).is_null());
    toujours_tenu("raccroché ici");

    // Only the user's own resume takes it off hold.
    ASSERT_TRUE(a.commande("resume", id_a).ok);
    EXPECT_FALSE(b.evenement("CALL_RESUME", id_b).is_null());
    ASSERT_TRUE(a.commande("hangup", id_a).ok);
    EXPECT_FALSE(b.evenement("CALL_CLOSED", id_b).is_null());
}

// What `s` receives of its call with `distant` (an address, which the file's name may follow with
// its parameters), as its engine records it: the latest file, as a hold or an answer sets the
// call's audio up anew; empty while there is none.
std::filesystem::path recu_de(StandIn& s, const std::string& distant) {
    s.synchroniser();
    std::filesystem::path fichier;
    for (const auto& e : s.recus()) {
        const std::string param = e.value("param", "");
        if (e.value("type", "") == "MODULE" && param.starts_with("sndfile,dump,") && param.ends_with("-dec.wav") &&
            param.find("=>" + distant) != std::string::npos)
            fichier = param.substr(std::string("sndfile,dump,").size());
    }
    return fichier;
}

// Whether `s` hears the tone `hz` (about half of full scale when sent, nothing but the codec's
// noise when not) on its call with `distant`; what it last heard when not.
::testing::AssertionResult entend(StandIn& s, const std::string& distant, double hz) {
    std::filesystem::path fichier;
    double force = -1;
    const bool entendu = essais::attendre_que([&] {
        fichier = recu_de(s, distant);
        const auto f = fichier.empty() ? std::nullopt : faux::forces_recentes(fichier, {hz}, 0.2);
        force = f ? f->front() : -1;
        return force > 0.1;
    });
    if (entendu) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << hz << " Hz à " << force << " dans « " << fichier.string() << " »";
}

// Holding, resuming and answering act on the call named, whichever call is the engine's current
// one (the newest), and only on an established call for a hold: a hold of a call still ringing is
// refused in clear and touches nothing, so the call has its voice both ways once answered.
TEST_F(RelaisReel, AttenteEtDecrochageSurLAppelNomme) {
    constexpr double ALICE = 700, BOB = 440;
    StandIn a(true, static_cast<int>(ALICE)), b(true, static_cast<int>(BOB)), c(true);
    a.inscrire("alice", domaine_);
    b.inscrire("bob", domaine_);
    c.inscrire("carole", domaine_);

    // Alice's call rings at Bob's, then Carole's: hers is the engine's current call.
    const auto id_a = id_de_numerotation(a.commande("dial", adresse("bob")));
    const auto de_alice = b.evenement("CALL_INCOMING").value("id", "");
    const auto id_c = id_de_numerotation(c.commande("dial", adresse("bob")));
    const auto de_carole = b.evenement("CALL_INCOMING").value("id", "");
    ASSERT_FALSE(id_a.empty());
    ASSERT_FALSE(de_alice.empty());
    ASSERT_FALSE(de_carole.empty());

    // Not held while it rings, and left as it was: answered, it carries each voice to the other.
    const auto refus = b.commande("hold", de_alice);
    EXPECT_FALSE(refus.ok);
    EXPECT_EQ(refus.data, REFUS_ATTENTE_NON_ETABLI);
    ASSERT_TRUE(b.commande("accept", de_alice).ok);
    ASSERT_FALSE(a.evenement("CALL_ESTABLISHED", id_a).is_null());
    ASSERT_TRUE(entend(a, adresse("bob"), BOB));
    EXPECT_TRUE(entend(b, adresse("alice"), ALICE));

    // Carole's call, still ringing, is the current one. It cannot be resumed either; holding
    // Alice's holds hers alone, and Carole's, answered then, carries Bob's voice.
    const auto reprise = b.commande("resume", de_carole);
    EXPECT_FALSE(reprise.ok);
    EXPECT_EQ(reprise.data, REFUS_ATTENTE_NON_ETABLI);
    ASSERT_TRUE(b.commande("hold", de_alice).ok);
    EXPECT_FALSE(a.evenement("CALL_HOLD", id_a).is_null());
    ASSERT_TRUE(b.commande("accept", de_carole).ok);
    ASSERT_FALSE(c.evenement("CALL_ESTABLISHED", id_c).is_null());
    EXPECT_TRUE(entend(c, adresse("bob"), BOB));
    a.synchroniser();
    EXPECT_EQ(std::count_if(a.recus().begin(), a.recus().end(), [&](const json& e) {
        return e.value("type", "") == "CALL_RESUME" && e.value("id", "") == id_a;
    }), 0) << "Alice reste en attente";

    // A call that has ended is refused by its id, as an unknown one, and the others stay as they are.
    ASSERT_TRUE(c.commande("hangup", id_c).ok);
    ASSERT_FALSE(b.evenement("CALL_CLOSED", de_carole).is_null());
    for (const std::string nom : {"hold", "resume", "accept"})
        EXPECT_EQ(b.commande(nom, de_carole).data, texte_appel_introuvable(de_carole)) << nom;
    ASSERT_TRUE(b.commande("resume", de_alice).ok);
    EXPECT_FALSE(a.evenement("CALL_RESUME", id_a).is_null());
}

// Under do-not-disturb the caller is refused before the phone rings; the callee's core is told of
// the call and of its end, and its own refusal of it is answered without a fault.
TEST_F(RelaisReel, NePasDerangerRefuseEtMontreLAppelFini) {
    StandIn a, b;
    a.inscrire("alice", domaine_);
    b.inscrire("bob", domaine_);
    EXPECT_TRUE(b.commande("dnd", "yes").ok);
    const auto refuse = id_de_numerotation(a.commande("dial", adresse("bob")));
    ASSERT_FALSE(refuse.empty());
    EXPECT_FALSE(a.evenement("CALL_CLOSED", refuse).is_null());
    const auto montre = b.evenement([](const json& e) { return e.value("class", "") == "call"; });
    EXPECT_EQ(montre.value("type", ""), "CALL_INCOMING");
    const std::string id_refuse = montre.value("id", "");
    EXPECT_TRUE(b.commande("hangup", id_refuse + " scode=486 reason=Busy").ok);
    EXPECT_FALSE(b.evenement("CALL_CLOSED", id_refuse).is_null());

    EXPECT_TRUE(b.commande("dnd", "no").ok);
    const auto id = id_de_numerotation(a.commande("dial", adresse("bob")));
    const auto entrant = b.evenement([&](const json& e) { return e.value("class", "") == "call" && e.value("id", "") != id_refuse; });
    EXPECT_EQ(entrant.value("type", ""), "CALL_INCOMING");
    EXPECT_EQ(entrant.value("id", ""), id);
    EXPECT_TRUE(a.commande("hangup", id).ok);
}

// A recorded call: one file per direction in the core's folder, named after the call, announced
// when opened and when closed, 16-bit PCM.
TEST_F(RelaisReel, EnregistrementParAppel) {
    StandIn a, b(true);
    a.inscrire("alice", domaine_);
    b.inscrire("bob", domaine_);
    const auto id_a = id_de_numerotation(a.commande("dial", adresse("bob")));
    const auto id_b = b.evenement("CALL_INCOMING").value("id", "");
    ASSERT_TRUE(b.commande("accept", id_b).ok);
    ASSERT_FALSE(b.evenement("CALL_ESTABLISHED", id_b).is_null());

    std::map<std::string, int> ouverts;
    for (int i = 0; i < 2; ++i) {
        const auto e = decoder(b.evenement("MODULE"));
        const auto* ouvert = std::get_if<protocole::EnregistrementOuvert>(&e);
        ASSERT_NE(ouvert, nullptr);
        const std::filesystem::path chemin = ouvert->chemin;
        EXPECT_EQ(chemin.parent_path(), b.enregistrements());
        const auto nom = chemin.filename().string();
        EXPECT_TRUE(nom.starts_with("dump-")) << nom;
        EXPECT_NE(nom.find("=>sip:alice@"), std::string::npos) << nom;
        ++ouverts[nom.substr(nom.size() - 8)];
    }
    EXPECT_EQ(ouverts, (std::map<std::string, int>{{"-dec.wav", 1}, {"-enc.wav", 1}}));

    ASSERT_TRUE(a.commande("hangup", id_a).ok);
    for (int i = 0; i < 2; ++i) {
        const auto e = decoder(b.evenement("MODULE"));
        const auto* ferme = std::get_if<protocole::EnregistrementFerme>(&e);
        ASSERT_NE(ferme, nullptr);
        std::ifstream f(ferme->chemin, std::ios::binary);
        char entete[36] = {};
        f.read(entete, sizeof entete);
        ASSERT_EQ(f.gcount(), 36) << ferme->chemin;
        EXPECT_EQ(std::string(entete, 4), "RIFF");
        EXPECT_EQ(entete[20], 1) << "PCM";
        EXPECT_EQ(entete[34], 16) << "16 bits";
    }
}

// A connection to the control port that sends `octets` (by default the command "reginfo"):
// "réponse" when answered, "fermée" when closed unanswered.
std::string essayer_port(std::uint16_t port, const std::string& octets = protocole::encoder_commande({"reginfo", ""}, "x1")) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) return "injoignable";
    (void)!::send(s, octets.data(), octets.size(), MSG_NOSIGNAL);
    pollfd p{s, POLLIN, 0};
    char octet = 0;
    const bool lu = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(essais::ATTENTE_MAX).count())) == 1;
    const auto n = lu ? ::recv(s, &octet, 1, 0) : -1;
    ::close(s);
    return !lu ? "muette" : n > 0 ? "réponse" : "fermée";
}

// What `f` answers, run in a child process of its own.
std::string dans_un_autre_processus(const std::function<std::string()>& f) {
    int tube[2];
    if (::pipe(tube) != 0) return "tube impossible";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string issue = f();
        (void)!::write(tube[1], issue.data(), issue.size());
        ::_exit(0);
    }
    ::close(tube[1]);
    std::string issue;
    char tampon[64];
    for (ssize_t n; (n = ::read(tube[0], tampon, sizeof tampon)) > 0;) issue.append(tampon, static_cast<std::size_t>(n));
    ::close(tube[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return issue;
}

// The control port serves the program that started the stand-in, over one connection: another
// local program, or a second connection, is closed unanswered and the first keeps working.
TEST(RelaisPortControle, SeulLeProgrammeQuiLADemarre) {
    if (!std::filesystem::exists("/usr/bin/baresip")) GTEST_SKIP() << "baresip absent (paquet baresip-core)";
    StandIn a;
    ASSERT_TRUE(a.commande("reginfo").ok) << "the first connection is served";
    EXPECT_EQ(dans_un_autre_processus([&] { return essayer_port(a.port()); }), "fermée");
    EXPECT_EQ(essayer_port(a.port()), "fermée") << "seconde connexion";
    EXPECT_TRUE(a.commande("reginfo").ok);
}

std::vector<pid_t> enfants(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> liste;
    for (pid_t p; f >> p;) liste.push_back(p);
    return liste;
}

// The stand-in's baresip: the stand-in listens for its core before it starts baresip, so a
// connected stand-in may not have its child yet.
std::vector<pid_t> baresip_de(plateforme::processus::Enfant& stand_in) {
    std::vector<pid_t> liste;
    essais::attendre_que([&] { return !(liste = enfants(stand_in.pid())).empty(); });
    return liste;
}

bool fini(pid_t pid) {
    const auto info = plateforme::processus::lire_processus(pid);
    return !info || info->zombie;
}

TEST_F(RelaisReel, QuitEtGroupeTue) {
    {
        StandIn s;
        const auto baresip = baresip_de(s.processus());
        ASSERT_EQ(baresip.size(), 1u);
        // "quit", its reply not awaited, as the handle's stop sends it: the stand-in and its
        // engine end by themselves (however slow a loaded machine makes them), nothing killed.
        s.envoyer("quit");
        EXPECT_TRUE(s.processus().attendre_fin(essais::ATTENTE_MAX));
        EXPECT_TRUE(fini(baresip[0]));
    }
    {
        StandIn s;
        const auto baresip = baresip_de(s.processus());
        ASSERT_EQ(baresip.size(), 1u);
        plateforme::processus::tuer_groupe(s.processus().pid());
        EXPECT_TRUE(s.processus().attendre_fin(essais::ATTENTE_MAX));
        EXPECT_TRUE(essais::attendre_que([&] { return fini(baresip[0]); }));
    }
}

// A stand-in killed outright (kill -9, a crash) gets no word in: its baresip, left alone, must
// still un-register its account and hang up its calls as on "quit", then end by itself. Killed
// with it, it would leave the contact at the registrar for most of its expiry and the caller
// connected to nobody.
TEST_F(RelaisReel, StandInTueSesAppelsEtSonInscriptionFinissent) {
    StandIn a, b;
    a.inscrire("alice", domaine_);
    b.inscrire("bob", domaine_);
    ASSERT_TRUE(registraire_->inscrit("alice"));
    const auto id_a = id_de_numerotation(a.commande("dial", adresse("bob")));
    const std::string id_b = b.evenement("CALL_INCOMING").value("id", "");
    ASSERT_TRUE(b.commande("accept", id_b).ok);
    ASSERT_FALSE(a.evenement("CALL_ESTABLISHED", id_a).is_null());
    const auto baresip = enfants(a.processus().pid());
    ASSERT_EQ(baresip.size(), 1u);

    ASSERT_EQ(::kill(a.processus().pid(), SIGKILL), 0);
    EXPECT_FALSE(b.evenement("CALL_CLOSED", id_b).is_null()) << "the peer got no BYE";
    EXPECT_TRUE(essais::attendre_que([&] { return !registraire_->inscrit("alice"); }, essais::ATTENTE_MAX, 100ms))
        << "the contact stayed at the registrar";
    EXPECT_TRUE(essais::attendre_que([&] { return fini(baresip[0]); }));
    EXPECT_TRUE(registraire_->inscrit("bob"));
}

// A SIP user agent of the test's own over UDP, which chooses its Call-IDs and From tags: it calls
// through the registrar and answers what comes back.
class AgentBrut {
public:
    explicit AgentBrut(std::uint16_t registraire) : registraire_(registraire) {
        s_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s_ < 0 || ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("UDP");
        socklen_t taille = sizeof a;
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &taille);
        port_ = ntohs(a.sin_port);
    }
    ~AgentBrut() { ::close(s_); }

    void invite(const std::string& utilisateur, const std::string& call_id, const std::string& tag) {
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio " + std::to_string(port_ + 2) + " RTP/AVP 96 0\r\n"
                                "a=rtpmap:96 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n";
        const std::string uri = "sip:" + utilisateur + "@127.0.0.1:" + std::to_string(registraire_);
        envoyer(registraire_, "INVITE " + uri + " SIP/2.0\r\n" + via("z9hG4bK" + tag) +
                                  "Max-Forwards: 70\r\nFrom: <sip:brut@127.0.0.1>;tag=" + tag + "\r\nTo: <" + uri +
                                  ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:brut@127.0.0.1:" +
                                  std::to_string(port_) + ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                  std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    }

    // The first message whose head holds every one of `textes`, in arrival order; empty when none
    // came. Requests are answered as they come (200 to a BYE), final answers to an INVITE acked.
    std::string attendre(const std::vector<std::string>& textes) {
        const auto fin = std::chrono::steady_clock::now() + essais::ATTENTE_MAX;
        for (;;) {
            for (auto it = recus_.begin(); it != recus_.end(); ++it) {
                if (std::ranges::all_of(textes, [&](const auto& t) { return it->find(t) != std::string::npos; })) {
                    auto message = std::move(*it);
                    recus_.erase(it);
                    return message;
                }
            }
            const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
            if (reste.count() <= 0) return {};
            pollfd p{s_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(reste.count())) <= 0) continue;
            char tampon[65536];
            const auto n = ::recv(s_, tampon, sizeof tampon, 0);
            if (n > 0) traiter(std::string(tampon, static_cast<std::size_t>(n)));
        }
    }

private:
    std::string via(const std::string& branche) const {
        return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";branch=" + branche + "\r\n";
    }
    static std::string entete(const std::string& message, const std::string& nom) {
        const auto debut = message.find("\r\n" + nom + ":");
        if (debut == std::string::npos) return {};
        const auto valeur = message.find_first_not_of(' ', debut + nom.size() + 3);
        return message.substr(valeur, message.find("\r\n", valeur) - valeur);
    }
    void envoyer(std::uint16_t port, const std::string& texte) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(s_, texte.data(), texte.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    void traiter(std::string message) {
        const auto commun = "From: " + entete(message, "From") + "\r\nTo: " + entete(message, "To") +
                            "\r\nCall-ID: " + entete(message, "Call-ID") + "\r\n";
        if (message.starts_with("BYE ")) {
            // Straight from the engine (no record-route): answered at its Via's address.
            const auto v = entete(message, "Via");
            const auto deux_points = v.find(':', v.find("127.0.0.1"));
            envoyer(static_cast<std::uint16_t>(std::stoi(v.substr(deux_points + 1))),
                    "SIP/2.0 200 OK\r\nVia: " + v + "\r\n" + commun + "CSeq: " + entete(message, "CSeq") +
                        "\r\nContent-Length: 0\r\n\r\n");
        } else if (message.starts_with("SIP/2.0 200") && entete(message, "CSeq").ends_with("INVITE")) {
            const auto contact = entete(message, "Contact");
            const auto hote = contact.find("127.0.0.1:");
            const auto port = static_cast<std::uint16_t>(std::stoi(contact.substr(hote + 10)));
            envoyer(port, "ACK " + contact.substr(1, contact.find('>') - 1) + " SIP/2.0\r\n" + via("z9hG4bKack" + std::to_string(++acks_)) +
                              "Max-Forwards: 70\r\n" + commun + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
        }
        recus_.push_back(std::move(message));
    }

    int s_ = -1;
    std::uint16_t port_ = 0, registraire_;
    int acks_ = 0;
    std::deque<std::string> recus_;
};

// Calls are named by their Call-ID, from the engine to the core and back. A call whose Call-ID
// no id can carry (white space in it), or that another call already has, could ring without end:
// it is refused at once with a status that says why, and the call that owns the id is answered
// and ended by it alone.
TEST_F(RelaisReel, AppelsInnommablesRefuses) {
    StandIn b;
    b.inscrire("bob", domaine_);
    AgentBrut agent(registraire_->port());

    agent.invite("bob", "sp ace@x", "espace");
    EXPECT_NE(agent.attendre({"SIP/2.0 400 Malformed Call-ID", "tag=espace"}), "");

    agent.invite("bob", "double@x", "premier");
    const auto entrant = b.evenement("CALL_INCOMING");
    ASSERT_EQ(entrant.value("id", ""), "double@x");
    agent.invite("bob", "double@x", "second");
    EXPECT_NE(agent.attendre({"SIP/2.0 400 Call-ID Already In Use", "tag=second"}), "");
    // Once reduced to letters and digits, as the recordings are named, it is the same id.
    agent.invite("bob", "dou.ble@x", "reduit");
    EXPECT_NE(agent.attendre({"SIP/2.0 400 Call-ID Already In Use", "tag=reduit"}), "");

    b.synchroniser();
    EXPECT_EQ(std::ranges::count_if(b.recus(), [](const json& e) { return e.value("type", "") == "CALL_INCOMING"; }), 1);
    EXPECT_TRUE(b.commande("accept", "double@x").ok);
    EXPECT_NE(agent.attendre({"SIP/2.0 200", "tag=premier", "INVITE"}), "");
    EXPECT_FALSE(b.evenement("CALL_ESTABLISHED", "double@x").is_null());
    EXPECT_TRUE(b.commande("hangup", "double@x").ok);
    EXPECT_NE(agent.attendre({"BYE ", "tag=premier"}), "");
    EXPECT_FALSE(b.evenement("CALL_CLOSED", "double@x").is_null());

    // An id ended a moment ago still names its recording.
    agent.invite("bob", "double@x", "apres");
    EXPECT_NE(agent.attendre({"SIP/2.0 400 Call-ID Already In Use", "tag=apres"}), "");
}

// An address the stand-in gave baresip (`cle` "ctrl_tcp_listen" or "sip_listen"), as it wrote it
// into baresip's configuration in `dossier_moteur`; port 0 when there is none.
std::pair<std::string, std::uint16_t> adresse_du_moteur(const std::filesystem::path& dossier_moteur, const std::string& cle) {
    std::ifstream config(dossier_moteur / "baresip-1.0.0" / "config");
    std::string lue, valeur;
    while (config >> lue) {
        std::getline(config, valeur);
        const auto debut = valeur.find_first_not_of(" \t");
        const auto deux_points = valeur.rfind(':');
        if (lue == cle && debut != std::string::npos && deux_points != std::string::npos && deux_points > debut)
            return {valeur.substr(debut, deux_points - debut), static_cast<std::uint16_t>(std::stoi(valeur.substr(deux_points + 1)))};
    }
    return {"", 0};
}

// The port of baresip's own control connection, as the stand-in configured it.
std::uint16_t port_du_moteur(const StandIn& s) { return adresse_du_moteur(s.dossier_moteur(), "ctrl_tcp_listen").second; }

// baresip's own control port is on loopback, where every local program can reach it (a web page
// reaching localhost among them), and baresip hands its link to whoever connects last. A
// connection from any process but the stand-in, of its user or of another, gets no answer,
// creates no account, and leaves the stand-in's link and its engine as they were, whatever it
// sends: a command or a frame baresip cannot read.
TEST(RelaisPortControle, LePortDuMoteurNAdmetQueLeStandIn) {
    if (!std::filesystem::exists("/usr/bin/baresip")) GTEST_SKIP() << "baresip absent (paquet baresip-core)";
    StandIn a;
    ASSERT_TRUE(a.commande("reginfo").ok);
    const auto baresip = enfants(a.processus().pid());
    ASSERT_EQ(baresip.size(), 1u);
    const auto port = port_du_moteur(a);
    ASSERT_NE(port, 0);

    const std::string compte = protocole::encoder_commande({"uanew", "<sip:intrus@127.0.0.1>"}, "x1");
    const std::string requete_web = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Cas {
        const char* nom;
        bool autre_utilisateur;
        const std::string& octets;
    };
    for (const Cas& cas : {Cas{"même utilisateur, compte", false, compte}, Cas{"même utilisateur, requête web", false, requete_web},
                           Cas{"autre utilisateur, compte", true, compte}, Cas{"autre utilisateur, requête web", true, requete_web}}) {
        SCOPED_TRACE(cas.nom);
        if (cas.autre_utilisateur && ::getuid() != 0) continue;   // playing another user needs root
        const auto intrus = dans_un_autre_processus([&] {
            constexpr uid_t NOBODY = 65534;
            if (cas.autre_utilisateur && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
                return std::string("root");
            return essayer_port(port, cas.octets);
        });
        EXPECT_EQ(intrus, "fermée");

        const auto comptes = a.commande("reginfo");
        EXPECT_TRUE(comptes.ok);
        EXPECT_EQ(comptes.data.find("intrus"), std::string::npos) << comptes.data;
        EXPECT_EQ(enfants(a.processus().pid()), baresip) << "le même moteur tourne encore";
    }
}

// A socket of `type` bound to `adresse`:`port` as baresip binds its own (address reuse on, and a
// stream socket listening), or -1 when the port is taken.
int prendre_port(int type, const std::string& adresse, std::uint16_t port) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int un = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, adresse.c_str(), &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || ::listen(s, 5) == 0)) return s;
    ::close(s);
    return -1;
}

// What the tests rely on when they hold an engine's control port: while held, a program binding
// it without address reuse is refused (and the kernel gives no held port to a bind to port 0),
// yet a listener that reuses addresses, as the stand-in's and baresip's do, still takes it.
TEST(PortTenu, RefuseAuxAutresMaisLeMoteurYEcoute) {
    const faux::PortTenu tenu(0);
    ASSERT_NE(tenu.port(), 0);

    const int autre = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = htons(tenu.port());
    EXPECT_NE(::bind(autre, reinterpret_cast<const sockaddr*>(&adresse), sizeof adresse), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(autre);

    const int moteur = prendre_port(SOCK_STREAM, "127.0.0.1", tenu.port());
    ASSERT_GE(moteur, 0) << "le moteur ne peut plus écouter sur le port tenu";
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&adresse), sizeof adresse), 0);
    ::close(client);
    ::close(moteur);
}

// The core's engine files in `dossier`/moteur, as the core writes them; the core's control port,
// held in `tenu` for the stand-in.
commun::Resultat<std::uint16_t> configurer(const faux::DossierTemporaire& dossier, faux::PortTenu& tenu) {
    moteur::configuration::ParametresMoteur p;
    p.dossier_moteur = dossier / "moteur";
    p.dossier_enregistrements = dossier / "enregistrements";
    p.adresse_locale = "127.0.0.1";
    auto port = moteur::configuration::ecrire_configuration_moteur(p);
    if (port) tenu = faux::PortTenu(*port);
    return port;
}

// The names of the files an inotify descriptor reports, in order, one at a time.
class Noms {
public:
    explicit Noms(int inotify) : inotify_(inotify) {}
    // Empty when nothing came within the suite's bound.
    std::string suivant() {
        while (attente_.empty()) {
            pollfd p{inotify_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(essais::ATTENTE_MAX).count())) != 1) return {};
            alignas(inotify_event) char tampon[4096];
            const auto n = ::read(inotify_, tampon, sizeof tampon);
            for (ssize_t i = 0; i + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(tampon + i);
                if (e->len > 0) attente_.emplace_back(e->name);
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            if (n <= 0) return {};
        }
        auto nom = std::move(attente_.front());
        attente_.pop_front();
        return nom;
    }

private:
    int inotify_;
    std::deque<std::string> attente_;
};

// baresip binds its ports only once it has loaded its modules, seconds after the stand-in chose
// them on a loaded machine. As soon as the stand-in has written them into baresip's configuration,
// another program tries to take each of them (the control port, SIP over UDP and TCP, TLS on the
// next port): none is free, and the engine starts and answers.
TEST(RelaisPortControle, LesPortsDuMoteurSontTenusJusquaSonDemarrage) {
    if (!std::filesystem::exists("/usr/bin/baresip")) GTEST_SKIP() << "baresip absent (paquet baresip-core)";
    faux::DossierTemporaire dossier;
    faux::PortTenu tenu;
    const auto port_coeur = configurer(dossier, tenu);
    ASSERT_TRUE(port_coeur) << port_coeur.erreur();
    const auto dossier_moteur = dossier / "moteur";

    const int inotify = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(inotify, dossier_moteur.c_str(), IN_CREATE), 0);
    auto lance = plateforme::processus::lancer(StandIn::executable(), {"-f", dossier_moteur.string()});
    ASSERT_TRUE(lance) << lance.erreur();

    // Its private folder watched as soon as it is made, until the configuration is whole:
    // "accounts", written after it, is there. Nothing is stopped: the stand-in and its baresip
    // start as they do in use.
    Noms noms(inotify);
    for (std::string nom; nom != "baresip-1.0.0";) {
        nom = noms.suivant();
        ASSERT_FALSE(nom.empty());
    }
    const auto prive = dossier_moteur / "baresip-1.0.0";
    ASSERT_GE(::inotify_add_watch(inotify, prive.c_str(), IN_CLOSE_WRITE), 0);
    for (std::string nom; nom != "accounts" && !std::filesystem::exists(prive / "accounts");) {
        nom = noms.suivant();
        ASSERT_FALSE(nom.empty());
    }
    ::close(inotify);

    const auto [adresse_controle, controle] = adresse_du_moteur(dossier_moteur, "ctrl_tcp_listen");
    const auto [adresse_sip, sip] = adresse_du_moteur(dossier_moteur, "sip_listen");
    ASSERT_NE(controle, 0);
    ASSERT_NE(sip, 0);
    struct Cas {
        const char* nom;
        int type;
        std::string adresse;
        std::uint16_t port;
    };
    std::vector<int> pris;
    for (const auto& c : {Cas{"contrôle", SOCK_STREAM, adresse_controle, controle}, Cas{"SIP UDP", SOCK_DGRAM, adresse_sip, sip},
                          Cas{"SIP TCP", SOCK_STREAM, adresse_sip, sip},
                          Cas{"SIP TLS", SOCK_STREAM, adresse_sip, static_cast<std::uint16_t>(sip + 1)}}) {
        const int s = prendre_port(c.type, c.adresse, c.port);
        EXPECT_LT(s, 0) << c.nom << " " << c.adresse << ":" << c.port << " était libre";
        if (s >= 0) pris.push_back(s);
    }
    EXPECT_EQ(essayer_port(*port_coeur), "réponse");
    for (int s : pris) ::close(s);
}

// A baresip that takes long to open its control port, as on a loaded machine (here it is stopped
// for longer than the few seconds the stand-in once gave it), is waited for: its engine answers
// the core's first command once it has started.
TEST(RelaisPortControle, UnMoteurLentADemarrerEstAttendu) {
    if (!std::filesystem::exists("/usr/bin/baresip")) GTEST_SKIP() << "baresip absent (paquet baresip-core)";
    faux::DossierTemporaire dossier;
    faux::PortTenu tenu;
    const auto port_coeur = configurer(dossier, tenu);
    ASSERT_TRUE(port_coeur) << port_coeur.erreur();
    auto lance = plateforme::processus::lancer(StandIn::executable(), {"-f", (dossier / "moteur").string()});
    ASSERT_TRUE(lance) << lance.erreur();
    const pid_t groupe = lance->pid();
    std::vector<pid_t> baresip;
    ASSERT_TRUE(essais::attendre_que([&] { return !(baresip = enfants(groupe)).empty(); }, essais::ATTENTE_MAX,
                                     std::chrono::milliseconds(1)));
    ::kill(baresip[0], SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(12));
    ::kill(baresip[0], SIGCONT);
    EXPECT_EQ(essayer_port(*port_coeur), "réponse");
}

}  // namespace
}  // namespace quorlin::relais
