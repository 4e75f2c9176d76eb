// Two installations in processes of their own (this test program started again, each with its
// own data folder and vault), driven through the program's command dispatcher as the page
// drives it, against the fake relay over HTTPS: the space opened on each, a conversation, messages
// both ways by the long poll, search, the same call key on both sides, a restart of one process
// in the middle of the conversation, and a member removed who reads nothing new.

#include "banc.hpp"

#include "cadre/application.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "faux/application_faux.hpp"
#include "faux/attente.hpp"
#include "faux/environnement.hpp"
#include "faux/images_essai.hpp"
#include "faux/polkit_faux.hpp"
#include "natif/services_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

// The parent tests start this same test binary again as child processes and exchange JSON lines
// with each over two pipes. A command goes through Processus::demander to the child's Servir loop,
// into the application's dispatcher, and its answer comes back behind MARQUE. Children do not talk
// to each other: what one learns of the other passes through the relay run by the fixture. An
// installation's state lives in its folder, so ending a process and launching another on the same
// folder is a restart. Folders have to be prepared before launch, and events read in order,
// because each check counts what is new since the last read.
extern char** environ;

namespace quorlin::e2e::essais {
namespace {

using Json = nlohmann::json;
// The child is itself a googletest run, so its stdout also carries the framework's own banner
// lines. This prefix lets the parent pick the answers out and drop the rest.
constexpr std::string_view MARQUE = "@@";

// A vault kept in a file of the installation's folder, so that it outlives the process.
class CoffreFichier final : public coffre::coffre::Coffre {
public:
    // A missing file leaves the JSON null, and a malformed one gives a discarded value since
    // exceptions are off in the parse. Neither is an object, so both start as an empty vault.
    explicit CoffreFichier(std::filesystem::path chemin) : chemin_(std::move(chemin)) {
        std::ifstream f(chemin_);
        if (f) entrees_ = Json::parse(f, nullptr, false);
        if (!entrees_.is_object()) entrees_ = Json::object();
    }
    commun::Resultat<std::optional<std::string>> lire(std::string_view nom) override {
        // One vault object is shared by the application, its encrypted space and the native
        // services, so each access to the entries takes the lock.
        std::lock_guard g(verrou_);
        auto e = entrees_.find(std::string(nom));
        // An absent name is a success holding an empty optional, which callers can tell apart from
        // a failed read.
        if (e == entrees_.end()) return std::optional<std::string>();
        return std::optional<std::string>(e->get<std::string>());
    }
    commun::Resultat<void> ecrire(std::string_view nom, std::string_view valeur) override {
        std::lock_guard g(verrou_);
        entrees_[std::string(nom)] = std::string(valeur);
        // The whole object is rewritten on each change, still under the lock, so that two writers
        // cannot save their versions out of order. The file is the only thing a restarted process
        // gets back.
        return coffre::fichier_local::ecrire_fichier_atomique(chemin_, entrees_.dump());
    }
    commun::Resultat<void> effacer(std::string_view nom) override {
        std::lock_guard g(verrou_);
        // Erasing a name that is not there changes nothing and is no error; the file is rewritten
        // all the same.
        entrees_.erase(std::string(nom));
        return coffre::fichier_local::ecrire_fichier_atomique(chemin_, entrees_.dump());
    }

private:
    std::filesystem::path chemin_;
    std::mutex verrou_;
    Json entrees_;
};

// The child's side: one command a line on stdin, one answer a line on stdout after MARQUE.
TEST(ClientE2eSepare, Servir) {
    // The variable is what tells a child from an ordinary run of the suite. Without it the loop
    // below would read the terminal's stdin, so the test skips itself.
    const char* reglage = std::getenv("QR_E2E_SERVIR");
    if (reglage == nullptr) GTEST_SKIP() << "démarré par ProcessusE2e seulement";
    const Json r = Json::parse(reglage);
    standard::client_standard::definir_configuration_standard({r.at("origine").get<std::string>() + "/postes/appairage",
                                                             r.at("ac").get<std::string>()});
    const std::filesystem::path dossier = r.at("dossier").get<std::string>();
    // The same pointer goes to the three users below. With a vault each, they would hold separate
    // copies of the entries and overwrite one another's file.
    auto coffre = std::make_shared<CoffreFichier>(dossier / "coffre.json");
    faux::ApplicationFaux app;
    app.application.coffre = coffre;
    app.application.e2e = std::make_shared<etat::EtatE2e>(dossier / "e2e", coffre);
    // Files are saved in the installation's own Downloads folder; the user's identity is
    // confirmed by the test's polkit authority, when it has one.
    const char* polkit = std::getenv("QR_E2E_POLKIT");
    app.application.natif = std::make_shared<natif::services_natifs::EtatNatif>();
    app.application.natif->services = std::make_shared<natif::services_linux::ServicesNatifsLinux>(
        coffre, natif::services_linux::ConfigurationNatif{.module_pkcs11 = std::nullopt, .etiquette_jeton = std::nullopt,
                                                          .adresse_bus_polkit = polkit ? std::optional<std::string>(polkit)
                                                                                       : std::nullopt,
                                                          .telechargements = dossier / "Telechargements"});
    std::string ligne;
    // The loop ends when the parent closes its end of the pipe: getline then meets the end of
    // input, the test returns and the process exits normally.
    while (std::getline(std::cin, ligne)) {
        const Json c = Json::parse(ligne);
        // The dispatcher takes and returns JSON as text. The reply is parsed again before being
        // wrapped, so the parent receives a value and not a string holding JSON.
        const auto [ok, reponse] = app.commande(c.at("commande"), c.at("args").dump());
        // JSON escapes line breaks inside strings, so dump() stays on one line whatever the
        // content. The flush of std::endl is needed: stdout on a pipe is block-buffered, and the
        // parent would wait for an answer still sitting in the child.
        std::cout << MARQUE << Json{{"ok", ok}, {"reponse", Json::parse(reponse)}}.dump() << std::endl;
    }
}

// The parent's side.
class Processus {
public:
    // If a pipe cannot be made, the object keeps its -1 values: demander then fails at its write
    // and answers as lost, and the destructor has nothing to close or wait for.
    Processus(const std::filesystem::path& dossier, const std::string& origine, const std::string& ac) {
        int entree[2], sortie[2];
        // Close-on-exec keeps these ends out of the other children. If Bob's process inherited the
        // write end of Alice's stdin, closing it here would not end her input and her destructor
        // would wait forever. The copies made by dup2 on 0 and 1 do not carry the flag, so the
        // child keeps those.
        if (pipe2(entree, O_CLOEXEC) != 0 || pipe2(sortie, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, entree[0], 0);
        posix_spawn_file_actions_adddup2(&actions, sortie[1], 1);
        // Opened in append mode, so a restart on the same folder keeps what the previous process
        // wrote. The folder has to exist already, as preparer and autre_installation see to.
        posix_spawn_file_actions_addopen(&actions, 2, (dossier / "erreurs.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The child's whole setting travels in this one variable as JSON, which saves any quoting
        // of paths.
        std::vector<std::string> env = {"QR_E2E_SERVIR=" + Json{{"dossier", dossier.string()}, {"origine", origine}, {"ac", ac}}.dump()};
        // The rest of the environment is passed on, which is how QR_E2E_POLKIT reaches the child.
        // An inherited QR_E2E_SERVIR is left out so that the name appears once.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("QR_E2E_SERVIR=")) env.emplace_back(*e);
        // Pointers are taken only once env is complete: a later emplace_back could move the
        // strings and leave these dangling.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The link gives the real path of the running binary, whatever the current directory or
        // the way the program was called.
        std::string programme = std::filesystem::read_symlink("/proc/self/exe").string();
        // Without this filter the child would run the entire suite, including the tests that start
        // children.
        std::string filtre = "--gtest_filter=ClientE2eSepare.Servir";
        char* argv[] = {programme.data(), filtre.data(), nullptr};
        posix_spawn(&pid_, programme.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(entree[0]);
        ::close(sortie[1]);
        // The child's ends were closed just above in the parent. Had the parent kept the write end
        // of the child's stdout, a dead child would never show as end of file in demander, only as
        // a timeout.
        vers_ = entree[1];
        depuis_ = sortie[0];
    }
    // The order matters. Closing the child's stdin lets its loop finish; waiting first would block
    // both sides. The read end stays open until the child is gone, since googletest still prints
    // its summary after the loop. When this returns the process has ended, so its folder can be
    // launched again.
    ~Processus() {
        if (vers_ >= 0) ::close(vers_);
        int statut = 0;
        if (pid_ > 0) ::waitpid(pid_, &statut, 0);
        if (depuis_ >= 0) ::close(depuis_);
    }
    // The object owns two descriptors and a process to wait for; a copy would close and wait
    // twice.
    Processus(const Processus&) = delete;
    Processus& operator=(const Processus&) = delete;

    // The command's answer: {ok, reponse}; {ok: false, reponse: "sans réponse"} after the tests'
    // bound on waits.
    Json demander(const std::string& nom, const Json& args = Json::object()) {
        const std::string ligne = Json{{"commande", nom}, {"args", args}}.dump() + "\n";
        // The pipe is blocking, so a long command is written whole while the child reads it. The
        // 70000-byte file of a test below is 23334 * 4 = 93336 characters in base64, more than the
        // 65536 bytes a Linux pipe usually holds. A short or failed write counts as a lost answer.
        if (::write(vers_, ligne.data(), ligne.size()) != static_cast<ssize_t>(ligne.size())) return perdu();
        // The deadline is fixed once for the whole exchange, so banner lines or answers arriving
        // in pieces do not extend it.
        const auto fin = std::chrono::steady_clock::now() + quorlin::essais::ATTENTE_MAX;
        for (;;) {
            // A read may bring several lines or part of one. Full lines are consumed here,
            // unmarked ones dropped, and an unfinished tail stays in tampon_ until the next read
            // completes it.
            for (auto n = tampon_.find('\n'); n != std::string::npos; n = tampon_.find('\n')) {
                std::string l = tampon_.substr(0, n);
                tampon_.erase(0, n + 1);
                if (l.starts_with(MARQUE)) return Json::parse(l.substr(MARQUE.size()));
            }
            const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
            if (reste.count() <= 0) return perdu();
            pollfd p{depuis_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(reste.count())) <= 0) return perdu();
            char bloc[4096];
            const auto lu = ::read(depuis_, bloc, sizeof bloc);
            // Zero bytes means the child has closed its stdout, usually by exiting. This is
            // reported at once without waiting for the deadline.
            if (lu <= 0) return perdu();
            tampon_.append(bloc, static_cast<std::size_t>(lu));
        }
    }
    // The answer of a command that must succeed.
    Json reussir(const std::string& nom, const Json& args = Json::object()) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and needs a void function.
        // A failure is recorded with the command's name and the test goes on with whatever was
        // answered.
        Json r = demander(nom, args);
        EXPECT_TRUE(r.at("ok").get<bool>()) << nom << " : " << r.at("reponse");
        return r.at("reponse");
    }

private:
    // Shaped like an ordinary refusal, so callers read "ok" and "reponse" without a special case.
    static Json perdu() { return {{"ok", false}, {"reponse", "sans réponse"}}; }
    pid_t pid_ = -1;
    int vers_ = -1, depuis_ = -1;
    std::string tampon_;
};

// Adds to the relay bench a temporary root holding one folder per installation, and the helpers
// that prepare, launch and listen to them.
struct ProcessusE2e : BancRelais {
    faux::DossierTemporaire racine;

    // The account is signed in without any sign-in step: the vault is written before the process
    // exists, with the account and a session. The session is JSON text inside a JSON string,
    // because the vault stores only strings.
    std::filesystem::path preparer(const std::string& compte) {
        const auto dossier = racine / compte;
        std::filesystem::create_directories(dossier);
        std::ofstream(dossier / "coffre.json")
            << Json{{"compte-titulaire", compte},
                    {"session-mobile", Json{{"jeton", "jeton-de-" + compte + "-0123456789"}, {"compteId", compte}}.dump()}}
                   .dump();
        // The relay has to know exactly the token written in the vault, or the installation's
        // requests would not be matched to this account.
        relais.accepter_jeton("jeton-de-" + compte + "-0123456789", compte);
        return dossier;
    }
    std::unique_ptr<Processus> lancer(const std::filesystem::path& dossier) {
        return std::make_unique<Processus>(dossier, serveur.origine(), serveur.fichier_ac());
    }
    // Long-poll passes until one brings events; their types and the events.
    static Json evenements(Processus& p, int passes = 4) {
        Json tous = Json::array();
        for (int i = 0; i < passes; ++i) {
            Json r = p.reussir("e2e_synchroniser_long", {{"attendre", 3}});
            for (auto& e : r["nouveaux"]) tous.push_back(e);
            // A pass that brought events with a state other than "ok" is followed by another, and
            // its events are kept; so the result may gather several passes.
            if (!tous.empty() && r["etat"] == "ok") break;
        }
        return tous;
    }
    static std::vector<std::string> contenus(const Json& messages) {
        std::vector<std::string> sortie;
        for (const auto& m : messages) sortie.push_back(m.at("contenu"));
        return sortie;
    }
};

TEST_F(ProcessusE2e, DeuxProgrammesConversent) {
    const auto dossier_alice = preparer("alice"), dossier_bob = preparer("bob");
    auto alice = lancer(dossier_alice);
    auto bob = lancer(dossier_bob);
    // Both spaces are opened before the conversation is created, so that Bob already has a device
    // the relay can offer to Alice.
    EXPECT_EQ(alice->reussir("e2e_ouvrir_session").at("etat"), "pret");
    EXPECT_EQ(bob->reussir("e2e_ouvrir_session").at("etat"), "pret");

    EXPECT_EQ(alice->reussir("e2e_creer", {{"conversationId", "conv"}, {"membres", {"bob"}}}), Json::array());
    Json e = evenements(*bob);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], (Json{{"type", "rejoint"}, {"conversation_id", "conv"}}));
    alice->reussir("e2e_envoyer", {{"conversationId", "conv"}, {"texte", "Bonjour Bob"}, {"demandeVersInconnu", false}});
    e = evenements(*bob);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["message"]["contenu"], "Bonjour Bob");
    bob->reussir("e2e_envoyer", {{"conversationId", "conv"}, {"texte", "Bonjour Alice"}, {"demandeVersInconnu", false}});
    // Alice has not polled since she sent her own message. One event, not two, shows that it does
    // not come back to her as new.
    EXPECT_EQ(evenements(*alice).size(), 1u);
    // The lower-case search finds both messages, the sent and the received one, so case is ignored
    // and the order of the conversation is kept.
    EXPECT_EQ(contenus(alice->reussir("e2e_chercher", {{"texte", "bonjour"}})),
              (std::vector<std::string>{"Bonjour Bob", "Bonjour Alice"}));

    // The same call key on both sides.
    const Json appel = {{"conversationId", "conv"}, {"appelId", "00112233445566778899aabbccddeeff"}};
    const Json cle = alice->reussir("e2e_cle_appel", appel);
    EXPECT_EQ(bob->reussir("e2e_cle_appel", appel), cle);
    EXPECT_EQ(bob->reussir("e2e_cle_appel_synchronisee", appel).at("cle"), cle);

    // Bob's program stops in the middle of the conversation and starts again.
    alice->reussir("e2e_envoyer", {{"conversationId", "conv"}, {"texte", "Tu es là ?"}, {"demandeVersInconnu", false}});
    // reset() returns only after the old process has exited, so the two never work on the same
    // folder at once.
    bob.reset();
    bob = lancer(dossier_bob);
    // History is read before any synchronisation: the two messages can only come from the disk.
    // The third, sent by Alice before the stop, appears once the next poll has fetched it.
    EXPECT_EQ(contenus(bob->reussir("e2e_historique", {{"conversationId", "conv"}})),
              (std::vector<std::string>{"Bonjour Bob", "Bonjour Alice"}));
    EXPECT_EQ(evenements(*bob).size(), 1u);
    EXPECT_EQ(contenus(bob->reussir("e2e_historique", {{"conversationId", "conv"}})),
              (std::vector<std::string>{"Bonjour Bob", "Bonjour Alice", "Tu es là ?"}));

    // Bob removed: told so, then nothing new reaches him; the key moved on for Alice.
    EXPECT_TRUE(alice->reussir("e2e_retirer", {{"conversationId", "conv"}, {"compteId", "bob"}}).is_null());
    e = evenements(*bob);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["type"], "membres");
    EXPECT_EQ(e[0]["moi_retire"], true);
    // The call identifier is the same as before, so the new key comes from the change in the group
    // and not from the identifier alone.
    EXPECT_NE(alice->reussir("e2e_cle_appel", appel), cle);
    alice->reussir("e2e_envoyer", {{"conversationId", "conv"}, {"texte", "Sans toi"}, {"demandeVersInconnu", false}});
    // No waiting is asked for, since nothing is expected. The history after it still holds three
    // messages: removal stops new ones without erasing those already read.
    EXPECT_EQ(bob->reussir("e2e_synchroniser_long", {{"attendre", 0}}).at("nouveaux"), Json::array());
    EXPECT_EQ(contenus(bob->reussir("e2e_historique", {{"conversationId", "conv"}})).size(), 3u);
    EXPECT_EQ(relais.refus(), std::vector<std::string>{});
}

// Trust and content between two programs: the same safety number on both sides, a scanned code
// accepted or refused, a file sent and opened byte for byte on the other device (and refused once
// the relay altered it), moderation verdicts on messages, images and links, and a contact's key
// change that raises the alert until it is acknowledged.
TEST_F(ProcessusE2e, ConfiancePiecesEtModeration) {
    const auto dossier_alice = preparer("alice"), dossier_bob = preparer("bob");
    auto alice = lancer(dossier_alice);
    auto bob = lancer(dossier_bob);
    ASSERT_EQ(alice->reussir("e2e_ouvrir_session").at("etat"), "pret");
    ASSERT_EQ(bob->reussir("e2e_ouvrir_session").at("etat"), "pret");
    alice->reussir("e2e_creer", {{"conversationId", "conv"}, {"membres", {"bob"}}});
    ASSERT_EQ(evenements(*bob).size(), 1u);

    // Safety numbers.
    const Json code_a = alice->reussir("e2e_code_securite", {{"contact", "bob"}});
    const Json code_b = bob->reussir("e2e_code_securite", {{"contact", "alice"}});
    EXPECT_EQ(code_a.at("code"), code_b.at("code"));
    EXPECT_EQ(code_a.at("code").get<std::string>().size(), 71u);
    EXPECT_EQ(code_a.at("verifie"), false);
    EXPECT_EQ(code_a.at("alerteChangement"), false);
    // The number to compare aloud is common to both, but each QR code belongs to the side that
    // shows it. That is why Bob scanning his own is refused below and only Alice's is accepted.
    EXPECT_NE(code_a.at("qr"), code_b.at("qr"));
    EXPECT_EQ(bob->reussir("e2e_scanner_code", {{"contact", "alice"}, {"qr", code_b.at("qr")}}), false);
    EXPECT_EQ(bob->reussir("e2e_scanner_code", {{"contact", "alice"}, {"qr", "illisible"}}), false);
    // The two refused scans answered false as successful commands; neither may leave the contact
    // marked as verified.
    EXPECT_EQ(bob->reussir("e2e_code_securite", {{"contact", "alice"}}).at("verifie"), false);
    EXPECT_EQ(bob->reussir("e2e_scanner_code", {{"contact", "alice"}, {"qr", code_a.at("qr")}}), true);
    EXPECT_EQ(bob->reussir("e2e_code_securite", {{"contact", "alice"}}).at("verifie"), true);

    // A file, byte for byte on the other device, and saved there.
    std::string fichier;
    // 7919 is 239 modulo 256, so the bytes run 0, 239, 222 and so on. As 239 is odd, each run of
    // 256 holds all byte values, zero included, which would reveal any step treating the file as
    // text. The largest product, about 554 million, fits in an int.
    for (int i = 0; i < 70000; ++i) fichier.push_back(static_cast<char>((i * 7919) % 256));
    const Json descripteur = alice->reussir("e2e_envoyer_piece", {{"conversationId", "conv"}, {"nom", "releve.pdf"},
        {"typeMime", "application/pdf"}, {"contenu", commun::base64::encoder_base64(fichier)}, {"demandeVersInconnu", false}});
    Json e = evenements(*bob);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["message"]["genre"], "piece");
    const Json recu = Json::parse(e[0]["message"]["contenu"].get<std::string>());
    // The message carries the descriptor as JSON text, not the file itself; the bytes are fetched
    // by the commands that take this descriptor.
    EXPECT_EQ(recu, descripteur);
    EXPECT_EQ(bob->reussir("e2e_lire_piece", {{"descripteur", recu}}), commun::base64::encoder_base64(fichier));
    const Json enregistre = bob->reussir("e2e_enregistrer_piece", {{"descripteur", recu}});
    EXPECT_EQ(enregistre.at("nom"), "releve.pdf");
    std::ifstream sauve(dossier_bob / "Telechargements" / "releve.pdf", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(sauve), {}), fichier);
    // Saving the same file again picks a free name and leaves the first copy untouched.
    EXPECT_EQ(bob->reussir("e2e_enregistrer_piece", {{"descripteur", recu}}).at("nom"), "releve (2).pdf");
    // Done after the successful reads, so the refusal that follows is due to the alteration. It
    // also shows that the content is checked at each reading and not served from the earlier one.
    // demander is used because a failure is expected.
    ASSERT_TRUE(relais.alterer_piece(recu.at("id")));
    EXPECT_EQ(bob->demander("e2e_lire_piece", {{"descripteur", recu}}),
              (Json{{"ok", false}, {"reponse", "intégrité de la pièce jointe rompue"}}));
    // rfind with position 0 tests the start only, as the end of the message depends on the missing
    // field.
    EXPECT_EQ(bob->demander("e2e_lire_piece", {{"descripteur", {{"id", "x"}}}}).at("reponse").get<std::string>().rfind(
                  "invalid args `descripteur` for command `e2e_lire_piece`", 0), 0u);

    // Images: a photograph in skin tones (JPEG), a mostly blue drawing (PNG), and what is no image.
    using namespace quorlin::essais::images;
    const auto image = [](const Octets& o) { return commun::base64::encoder_base64(std::span<const std::uint8_t>(o)); };
    // Here the tint covers the whole picture, 300 * 200 = 60000 pixels. In the PNG below it covers
    // 2000 of 80 * 80 = 6400, about 31 %, which is not enough to be judged sensitive.
    const Json photo = image(jpeg(teinte(300, 200, 300 * 200, {224, 172, 140})));
    EXPECT_EQ(bob->reussir("e2e_image_sensible", {{"contenu", photo}}), true);
    EXPECT_EQ(bob->reussir("e2e_image_sensible", {{"contenu", image(png(teinte(80, 80, 2000, {224, 172, 140})))}}), false);
    // Content that cannot be read as a picture answers false; it is not an error for the command.
    EXPECT_EQ(bob->reussir("e2e_image_sensible", {{"contenu", "R0lGODlh"}}), false);
    EXPECT_EQ(bob->reussir("e2e_image_sensible", {{"contenu", "pas du base64"}}), false);

    // Verdicts, with the relay's reputation list.
    relais.noter_lien("https://colis-suivi.fr/", "recent");
    relais.noter_lien("https://banque-securite.fr/connexion", "hameconnage");
    struct Cas {
        std::string nom;
        Json relation, reglages;
        std::string texte, nom_affiche;
        bool sensible, reputation_faible;
        Json verdict;
    };
    const Json inconnu = Json::object(), flouter = {{"flouterImagesInconnus", true}};
    // Active links follow the known state exactly, so a single flag fills both fields.
    const auto verdict = [](bool connu, Json image, bool arnaque, Json indices) {
        return Json{{"arnaque", {{"arnaqueProbable", arnaque}, {"indices", indices}}}, {"connu", connu},
                    {"image", image}, {"liensActifs", connu}};
    };
    const Json nette = {{"etat", "nette"}};
    const auto floutee = [](const char* motif) { return Json{{"etat", "floutee"}, {"motif", motif}}; };
    // Being known wins over a sensitive image and a poor reputation, but a report cancels it even
    // for a contact in the phone book. A relation may be an object, absent fields counting as
    // unset, or an array by position, the ninth being enough to make the sender known. The fraud
    // flag is no mere count of clues: "lienSignale" alone raises it, while "lienRaccourci" with
    // "domaineRecent" does not.
    const Cas cas[] = {
        {"contact connu", {{"carnetTelephone", true}}, flouter, "Photo des vacances", "Paul", true, true,
         verdict(true, nette, false, Json::array())},
        {"contact signalé", {{"carnetTelephone", true}, {"signale", true}}, flouter, "Coucou", "Paul", false, true,
         verdict(false, floutee("reputation"), false, Json::array())},
        {"inconnu sans flou", inconnu, {{"flouterImagesInconnus", false}}, "Bonjour", "Paul", true, false,
         verdict(false, nette, false, Json::array())},
        {"inconnu, image sensible", inconnu, flouter, "Bonjour", "Paul", true, false,
         verdict(false, floutee("sensible"), false, Json::array())},
        {"toujours afficher, en tableau", Json::array({false, false, false, false, false, false, false, false, true}),
         flouter, "Bonjour", "Paul", false, false, verdict(true, nette, false, Json::array())},
        {"lien signalé", inconnu, flouter, "Vérifiez https://banque-securite.fr/connexion", "Paul", false, false,
         verdict(false, floutee("inconnu"), true, {"lienSignale"})},
        {"domaine récent et raccourci", inconnu, flouter, "Votre colis : https://colis-suivi.fr/suivi?n=1 ou https://bit.ly/x",
         "Paul", false, false, verdict(false, floutee("inconnu"), false, {"lienRaccourci", "domaineRecent"})},
        {"code et banque", inconnu, flouter, "Donnez-moi le code reçu par SMS", "Service client BNP", false, false,
         verdict(false, floutee("inconnu"), true, {"demandeCodeSms", "usurpationBanque"})},
        {"argent et RIB", inconnu, flouter, "Virement de 300 € sur mon IBAN", "Cabinet Durand", false, false,
         verdict(false, floutee("inconnu"), true, {"demandeArgent", "demandeRib", "usurpationCabinet"})},
    };
    for (const auto& c : cas) {
        // Names the case in any failure, since all of them go through the same line.
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(bob->reussir("e2e_moderer", {{"relation", c.relation}, {"reglages", c.reglages}, {"texte", c.texte},
                                               {"nomAffiche", c.nom_affiche}, {"membreVerifieCabinet", false},
                                               {"imageSensible", c.sensible}, {"reputationFaible", c.reputation_faible}}),
                  c.verdict);
    }

    // Bob's account is reset and his space opened anew: Alice sees the key change until she
    // acknowledges it.
    relais.reinitialiser_compte("bob");
    bob->reussir("e2e_effacer_local");
    ASSERT_EQ(bob->reussir("e2e_ouvrir_session").at("etat"), "pret");
    // Asked twice because merely reading the safety number must not clear the alert.
    for (int fois = 0; fois < 2; ++fois) {
        const Json change = alice->reussir("e2e_code_securite", {{"contact", "bob"}});
        EXPECT_EQ(change.at("alerteChangement"), true);
        EXPECT_EQ(change.at("verifie"), false);
        EXPECT_NE(change.at("code"), code_a.at("code"));
    }
    // Acknowledging lowers the alert but does not vouch for the new key: the contact stays
    // unverified until the scan further down.
    EXPECT_TRUE(alice->reussir("e2e_accepter_nouvelle_cle", {{"contact", "bob"}}).is_null());
    const Json accepte = alice->reussir("e2e_code_securite", {{"contact", "bob"}});
    EXPECT_EQ(accepte.at("alerteChangement"), false);
    EXPECT_EQ(accepte.at("verifie"), false);
    const Json nouveau_b = bob->reussir("e2e_code_securite", {{"contact", "alice"}});
    EXPECT_EQ(nouveau_b.at("code"), accepte.at("code"));
    EXPECT_EQ(alice->reussir("e2e_scanner_code", {{"contact", "bob"}, {"qr", nouveau_b.at("qr")}}), true);
    EXPECT_EQ(alice->reussir("e2e_code_securite", {{"contact", "bob"}}).at("verifie"), true);
}

// Several installations of one account, each its own process, whose identity confirmations a
// polkit authority grants.
struct ProcessusLiaison : ProcessusE2e {
    faux::PolkitFaux polkit;
    // Declared after polkit because it needs its address. It is set in the parent's environment,
    // which lancer copies into each child, so it has to exist before any launch.
    faux::VariableEnvironnement bus{"QR_E2E_POLKIT", polkit.adresse()};

    // The authority must already grant the action when a child asks for the user's confirmation,
    // or linking and similar commands would be refused.
    void SetUp() override {
        ProcessusE2e::SetUp();
        polkit.autoriser({std::string(natif::services_linux::ACTION_POLKIT)});
    }
    // Another installation signed in to the same account as `dossier`, before it ran.
    std::filesystem::path autre_installation(const std::filesystem::path& dossier, const std::string& nom) {
        const auto autre = racine / nom;
        std::filesystem::create_directories(autre);
        // Only the vault is copied, while it still holds nothing but the account and its session.
        // Copied after a run, it would bring along whatever the first installation had stored
        // since, and the two would not be separate devices.
        std::filesystem::copy_file(dossier / "coffre.json", autre / "coffre.json");
        return autre;
    }
    // Each side's events are read as they come, so callers start with none pending and two
    // messages in the history. A failed ASSERT leaves this helper only, not the test that called
    // it.
    static void converser(Processus& alice, Processus& bob) {
        alice.reussir("e2e_creer", {{"conversationId", "conv"}, {"membres", {"bob"}}});
        ASSERT_EQ(evenements(bob).size(), 1u);
        alice.reussir("e2e_envoyer", {{"conversationId", "conv"}, {"texte", "Bonjour Bob"}, {"demandeVersInconnu", false}});
        ASSERT_EQ(evenements(bob).size(), 1u);
        bob.reussir("e2e_envoyer", {{"conversationId", "conv"}, {"texte", "Bonjour Alice"}, {"demandeVersInconnu", false}});
        ASSERT_EQ(evenements(alice).size(), 1u);
    }
    // Alice and Bob, each in a process of their own with a conversation between them, and one
    // more installation of Alice's account that has not run yet.
    struct EnConversation {
        std::filesystem::path dossier_autre;
        std::unique_ptr<Processus> alice, bob;
    };
    EnConversation en_conversation(const std::string& autre) {
        const auto dossier_alice = preparer("alice"), dossier_bob = preparer("bob");
        // Values in braces are evaluated from left to right, so the vault is copied before Alice's
        // process starts. Changing the order of the struct's fields would break this.
        EnConversation c{autre_installation(dossier_alice, autre), lancer(dossier_alice), lancer(dossier_bob)};
        EXPECT_EQ(c.alice->reussir("e2e_ouvrir_session").at("etat"), "pret");
        EXPECT_EQ(c.bob->reussir("e2e_ouvrir_session").at("etat"), "pret");
        converser(*c.alice, *c.bob);
        return c;
    }
    // The counterpart of reussir: it expects a failure and gives its reason as text, dumping the
    // JSON when the reason is not a plain string.
    static std::string refus(Processus& p, const std::string& nom, const Json& args) {
        const Json r = p.demander(nom, args);
        EXPECT_FALSE(r.at("ok").get<bool>()) << nom;
        return r.at("reponse").is_string() ? r.at("reponse").get<std::string>() : r.at("reponse").dump();
    }
};

TEST_F(ProcessusLiaison, AppareilsReliesParCodeEtParQr) {
    const auto dossier_alice = preparer("alice"), dossier_bob = preparer("bob");
    // The three copies are made before Alice is launched, as autre_installation requires.
    const auto dossier_deux = autre_installation(dossier_alice, "alice-2");
    const auto dossier_trois = autre_installation(dossier_alice, "alice-3");
    const auto dossier_quatre = autre_installation(dossier_alice, "alice-4");
    auto alice = lancer(dossier_alice);
    auto bob = lancer(dossier_bob);
    ASSERT_EQ(alice->reussir("e2e_ouvrir_session").at("etat"), "pret");
    ASSERT_EQ(bob->reussir("e2e_ouvrir_session").at("etat"), "pret");
    converser(*alice, *bob);

    // A second computer of Alice's waits, showing its code.
    auto deux = lancer(dossier_deux);
    // The account already has a device, so this one does not become ready by itself and waits to
    // be linked.
    ASSERT_EQ(deux->reussir("e2e_ouvrir_session").at("etat"), "a_relier");
    const Json attente = deux->reussir("e2e_attente_ajout");
    EXPECT_EQ(attente.at("confirme"), false);
    const Json demandes = alice->reussir("e2e_demandes_ajout");
    ASSERT_EQ(demandes.size(), 1u);
    const std::string id = demandes[0].at("id");
    EXPECT_EQ(id, attente.at("demandeId"));
    // Typed wrong, then as written on the other screen.
    std::string code = attente.at("codeLiaison");
    std::string faux_code = code;
    // The first character is replaced by one sure to differ: a code starting with 0 now starts
    // with 1, any other with 0. The length and the rest stay valid.
    faux_code[0] = code[0] == '0' ? '1' : '0';
    EXPECT_EQ(refus(*alice, "e2e_autoriser_appareil", {{"demandeId", id}, {"codeLiaison", faux_code}}),
              "Code de liaison incorrect, ou demande qui ne vient pas de ce téléphone.");
    // A wrong code neither confirms the request nor uses it up, so the right one can still be
    // typed.
    EXPECT_EQ(deux->reussir("e2e_attente_ajout").at("confirme"), false);
    EXPECT_TRUE(alice->reussir("e2e_autoriser_appareil", {{"demandeId", id}, {"codeLiaison", code}}).is_null());
    EXPECT_EQ(deux->reussir("e2e_attente_ajout").at("confirme"), true);
    // Reading the confirmation closes the wait, so asking once more is refused.
    EXPECT_EQ(refus(*deux, "e2e_attente_ajout", Json::object()), "Aucun ajout en attente.");

    // The first computer brings the second into the conversation; Bob's next message reaches it.
    EXPECT_EQ(alice->reussir("e2e_completer_groupes"), 1);
    Json e = evenements(*deux);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].at("type"), "rejoint");
    bob->reussir("e2e_envoyer", {{"conversationId", "conv"}, {"texte", "Salut tes deux écrans"}, {"demandeVersInconnu", false}});
    e = evenements(*deux);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["message"]["contenu"], "Salut tes deux écrans");
    // The two earlier messages are absent: a device added to a conversation reads only what is
    // sent after it joined.
    EXPECT_EQ(contenus(deux->reussir("e2e_historique", {{"conversationId", "conv"}})),
              std::vector<std::string>{"Salut tes deux écrans"});

    // A third one is linked by the second from a picture of its QR code, as the third's page draws
    // it; a picture without a code is refused first.
    auto trois = lancer(dossier_trois);
    ASSERT_EQ(trois->reussir("e2e_ouvrir_session").at("etat"), "a_relier");
    const std::string qr = trois->reussir("e2e_attente_ajout").at("qr");
    const std::string dessin = trois->reussir("dessiner_qr", {{"texte", qr}});
    // The drawing comes as a data URL while the reader wants bare base64, hence the prefix is
    // checked here and cut off below.
    const std::string_view entete = "data:image/png;base64,";
    ASSERT_TRUE(dessin.starts_with(entete));
    const std::string sans_code =
        commun::base64::encoder_base64(quorlin::essais::images::png(quorlin::essais::images::dessiner(400, 300)));
    EXPECT_EQ(refus(*deux, "lire_qr_image", {{"contenu", sans_code}}), "Aucun code QR lisible dans cette image.");
    const std::string lu = deux->reussir("lire_qr_image", {{"contenu", dessin.substr(entete.size())}});
    EXPECT_EQ(lu, qr);
    // The QR text alone stands for both the request's identifier and its code. The device that
    // authorises is itself a linked one, not the first of the account.
    EXPECT_TRUE(deux->reussir("e2e_autoriser_appareil", {{"qr", lu}}).is_null());
    EXPECT_EQ(trois->reussir("e2e_attente_ajout").at("confirme"), true);
    // Restarted to show that the link was kept on disk: the same folder now opens as "pret".
    trois.reset();
    trois = lancer(dossier_trois);
    EXPECT_EQ(trois->reussir("e2e_ouvrir_session").at("etat"), "pret");

    // A request the relay let expire is admitted neither way, and keeps waiting.
    auto quatre = lancer(dossier_quatre);
    ASSERT_EQ(quatre->reussir("e2e_ouvrir_session").at("etat"), "a_relier");
    const Json attente_quatre = quatre->reussir("e2e_attente_ajout");
    // The two refusals differ because typed codes are looked up among the pending requests, where
    // this one no longer is, whereas the QR path reaches the service, which declines it.
    relais.expirer_demande(attente_quatre.at("demandeId"));
    EXPECT_EQ(refus(*alice, "e2e_autoriser_appareil",
                    {{"demandeId", attente_quatre.at("demandeId")}, {"codeLiaison", attente_quatre.at("codeLiaison")}}),
              "Demande introuvable.");
    EXPECT_EQ(refus(*alice, "e2e_autoriser_appareil", {{"qr", attente_quatre.at("qr")}}),
              "Autorisation refusée par le service.");
    EXPECT_EQ(quatre->reussir("e2e_attente_ajout").at("confirme"), false);
}

// Alice removes her second computer from her account on the relay: the next refresh of her
// directory revokes it, a member's next commit takes it out of the conversation and it reads
// nothing sent afterwards, while what it sent before still reads on every device, and no
// conversation is blocked on the way.
TEST_F(ProcessusLiaison, AppareilRetireParSonProprietaire) {
    auto [dossier_deux, alice, bob] = en_conversation("alice-2");
    auto deux = lancer(dossier_deux);
    const Json ouverture = deux->reussir("e2e_ouvrir_session");
    ASSERT_EQ(ouverture.at("etat"), "a_relier");
    // Kept because the relay revokes by device identifier, and its member list is checked with the
    // same one.
    const std::string id_deux = ouverture.at("appareilId");
    const Json attente = deux->reussir("e2e_attente_ajout");
    ASSERT_TRUE(alice->reussir("e2e_autoriser_appareil", {{"demandeId", attente.at("demandeId")},
                                                          {"codeLiaison", attente.at("codeLiaison")}}).is_null());
    ASSERT_EQ(deux->reussir("e2e_attente_ajout").at("confirme"), true);
    ASSERT_EQ(alice->reussir("e2e_completer_groupes"), 1);
    ASSERT_EQ(evenements(*deux).size(), 1u);
    // Bob takes in the arrival of the new device here, so his later passes bring only what follows
    // the revocation.
    ASSERT_EQ(evenements(*bob).at(0).at("type"), "membres");
    deux->reussir("e2e_envoyer", {{"conversationId", "conv"}, {"texte", "Avant"}, {"demandeVersInconnu", false}});

    // Only the relay is told. Alice's synchronisation and Bob's passes are what notice it and take
    // the device out, so the member list is checked after both.
    relais.revoquer("alice", id_deux);
    // Events from both sides are gathered in one list, to check at the end that no step on the way
    // blocked a conversation.
    Json vus = alice->reussir("e2e_synchroniser");
    for (auto& e : evenements(*bob)) vus.push_back(e);
    EXPECT_FALSE(relais.membres("conv").contains(id_deux));
    alice->reussir("e2e_envoyer", {{"conversationId", "conv"}, {"texte", "Après"}, {"demandeVersInconnu", false}});
    for (auto& e : evenements(*bob)) vus.push_back(e);
    for (auto& e : alice->reussir("e2e_synchroniser")) vus.push_back(e);
    for (const auto& e : vus) EXPECT_NE(e.at("type"), "bloquee") << vus;

    const std::vector<std::string> tout = {"Bonjour Bob", "Bonjour Alice", "Avant", "Après"};
    EXPECT_EQ(contenus(alice->reussir("e2e_historique", {{"conversationId", "conv"}})), tout);
    EXPECT_EQ(contenus(bob->reussir("e2e_historique", {{"conversationId", "conv"}})), tout);
    (void)deux->demander("e2e_synchroniser_long", {{"attendre", 0}});
    // The answer of the poll just above is ignored, since a revoked device may be refused. What
    // counts is its history: its own message is still there and the later one is not.
    EXPECT_EQ(contenus(deux->reussir("e2e_historique", {{"conversationId", "conv"}})), std::vector<std::string>{"Avant"});
}

TEST_F(ProcessusLiaison, SauvegardeRestaureeAvecLeCodeDeSecours) {
    auto [dossier_neuf, alice, bob] = en_conversation("alice-neuf");
    const std::string code = alice->reussir("e2e_nouveau_code");
    EXPECT_TRUE(alice->reussir("e2e_sauvegarder", {{"code", code}}).is_null());
    // Ends her process without reusing its folder: the new installation has only the signed-in
    // vault, so any message it shows has to come from the backup.
    alice.reset();

    // Alice's computer is lost; a new one restores the backup.
    auto neuf = lancer(dossier_neuf);
    ASSERT_EQ(neuf->reussir("e2e_ouvrir_session").at("etat"), "a_relier");
    const Json attente = neuf->reussir("e2e_attente_ajout");
    std::string faux_code = code;
    faux_code[0] = code[0] == '0' ? '1' : '0';
    EXPECT_EQ(refus(*neuf, "e2e_restaurer", {{"code", faux_code}}), "code de récupération incorrect");
    // The same waiting request as before: a failed restore leaves the other way of joining, by
    // linking, intact.
    EXPECT_EQ(neuf->reussir("e2e_attente_ajout"), attente);
    std::string tape = code;
    // Imitates a code typed by hand, so that "AB-3" becomes "ab 3": separators and case must not
    // matter. The cast to unsigned char is required by tolower, which is undefined for negative
    // values.
    for (char& c : tape) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Json restaure = neuf->reussir("e2e_restaurer", {{"code", tape}});
    EXPECT_EQ(restaure.at("etat"), "pret");
    EXPECT_EQ(contenus(neuf->reussir("e2e_historique", {{"conversationId", "conv"}})),
              (std::vector<std::string>{"Bonjour Bob", "Bonjour Alice"}));
    neuf.reset();
    neuf = lancer(dossier_neuf);
    // Opening after a restart has to give the same answer as the restore did, so the restored
    // identity was saved and not just held in memory. The search then shows that the restored
    // messages are found too.
    EXPECT_EQ(neuf->reussir("e2e_ouvrir_session"), restaure);
    EXPECT_EQ(contenus(neuf->reussir("e2e_chercher", {{"texte", "bonjour"}})),
              (std::vector<std::string>{"Bonjour Bob", "Bonjour Alice"}));
}

}  // namespace
}  // namespace quorlin::e2e::essais
