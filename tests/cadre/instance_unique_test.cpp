// One run of the program per user.

#include "cadre/instance_unique.hpp"

#include "faux/dossier_temporaire.hpp"
#include "outils_bureau.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

namespace quorlin::cadre::instance_unique {
namespace {

TEST(InstanceUnique, UnSeulVerrouALaFois) {
    faux::DossierTemporaire dossier;
    auto premier = VerrouInstance::prendre(dossier.chemin());
    ASSERT_TRUE(premier.ok()) << premier.erreur();
    EXPECT_TRUE(premier->premiere());
    auto second = VerrouInstance::prendre(dossier.chemin());
    ASSERT_TRUE(second.ok()) << second.erreur();
    EXPECT_FALSE(second->premiere());

    // Once the first run has gone, the next start is the first again.
    *premier = VerrouInstance{};
    auto suivant = VerrouInstance::prendre(dossier.chemin());
    ASSERT_TRUE(suivant.ok());
    EXPECT_TRUE(suivant->premiere());

    // A lock file replaced by a link, or no folder: an error, not a guess.
    faux::DossierTemporaire autre;
    ASSERT_EQ(::symlink("/dev/null", (autre.chemin() / std::string(FICHIER_VERROU)).c_str()), 0);
    EXPECT_FALSE(VerrouInstance::prendre(autre.chemin()).ok());
    EXPECT_FALSE(VerrouInstance::prendre(autre.chemin() / "absent").ok());
}

// What the first run receives from second starts.
struct Recus {
    std::mutex verrou;
    std::condition_variable condition;
    std::vector<std::vector<std::string>> listes;
    std::function<void(std::vector<std::string>)> rappel() {
        return [this](std::vector<std::string> a) {
            std::lock_guard g(verrou);
            listes.push_back(std::move(a));
            condition.notify_all();
        };
    }
    std::size_t attendre(std::size_t n) {
        std::unique_lock g(verrou);
        condition.wait_for(g, essais::ATTENTE_MAX, [&] { return listes.size() >= n; });
        return listes.size();
    }
};

// A connection to the first run's socket made by hand, to send what a second start never would;
// -1 when it cannot connect.
int connecter_brut(const std::filesystem::path& dossier) {
    const int brut = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un adresse{};
    adresse.sun_family = AF_UNIX;
    const auto chemin = chemin_prise(dossier).valeur();
    std::memcpy(adresse.sun_path, chemin.c_str(), chemin.size() + 1);
    if (::connect(brut, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) == 0) return brut;
    ::close(brut);
    return -1;
}

// A second start hands its arguments to the first, whatever was left in the socket's place; the
// message reads back exactly, empty arguments included.
TEST(InstanceUnique, LaSecondeTransmetSesArguments) {
    faux::DossierTemporaire dossier;
    {
        std::ofstream reste(dossier.chemin() / std::string(FICHIER_PRISE));
        reste << "laissé par une instance morte";
    }
    auto premier = VerrouInstance::prendre(dossier.chemin());
    ASSERT_TRUE(premier.ok() && premier->prise());
    Recus recus;
    {
        EcouteInstance ecoute(*premier->prise(), recus.rappel());
        const std::vector<std::string> arguments = {"/usr/bin/quorlin-ruziz", "quorlin://ouvrir", "", "tel:06 92"};
        ASSERT_TRUE(transmettre_arguments(dossier.chemin(), arguments).ok());
        ASSERT_EQ(recus.attendre(1), 1u);
        EXPECT_EQ(recus.listes[0], arguments);

        // Too much is dropped unread, without the acknowledgement (sent raw: the sender itself
        // never sends that much).
        EXPECT_FALSE(transmettre_arguments(dossier.chemin(), {std::string(TAILLE_ARGUMENTS_MAX, 'x')}).ok());
        const int brut = connecter_brut(dossier.chemin());
        ASSERT_GE(brut, 0);
        const std::string trop(TAILLE_ARGUMENTS_MAX + 10, '\0');
        (void)::send(brut, trop.data(), trop.size(), MSG_NOSIGNAL);
        ::shutdown(brut, SHUT_WR);
        char accuse = 0;
        EXPECT_NE(::recv(brut, &accuse, 1, 0), 1);
        ::close(brut);
    }
    EXPECT_EQ(recus.listes.size(), 1u);
    // Nobody listening any more: the sender says so rather than waiting for ever.
    *premier = VerrouInstance{};
    EXPECT_FALSE(transmettre_arguments(dossier.chemin(), {"x"}).ok());

    EXPECT_EQ(lire_message_arguments(message_arguments({"a", "", "b"})), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_FALSE(lire_message_arguments(""));
    EXPECT_FALSE(lire_message_arguments(std::string("a\0b", 3)));
    // A socket address holds about a hundred bytes: a longer folder is an error, not a cut path.
    EXPECT_FALSE(chemin_prise(std::filesystem::path("/") / std::string(120, 'd')).ok());
}

// A sender that writes a byte now and then, or nothing, does not keep the next second start
// waiting: that one is read and acknowledged at once, and the slow one is dropped in time.
TEST(InstanceUnique, UnEnvoyeurLentNeRetientPasLesAutres) {
    faux::DossierTemporaire dossier;
    auto premier = VerrouInstance::prendre(dossier.chemin());
    ASSERT_TRUE(premier.ok() && premier->prise());
    Recus recus;
    EcouteInstance ecoute(*premier->prise(), recus.rappel());
    const int muet = connecter_brut(dossier.chemin());
    const int lent = connecter_brut(dossier.chemin());
    ASSERT_TRUE(muet >= 0 && lent >= 0);
    std::atomic<bool> fini{false};
    std::thread goutte([&] {
        // A byte a second, for longer than a second start waits for its acknowledgement.
        for (int i = 0; i < 15 && !fini; ++i) {
            if (::send(lent, "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    const auto transmis = transmettre_arguments(dossier.chemin(), {"/x", "quorlin://apres-un-lent"});
    fini = true;
    goutte.join();
    EXPECT_TRUE(transmis.ok()) << transmis.erreur();
    ASSERT_EQ(recus.attendre(1), 1u);
    EXPECT_EQ(recus.listes[0], (std::vector<std::string>{"/x", "quorlin://apres-un-lent"}));
    // The silent one is closed unacknowledged once its time is up.
    char accuse = 0;
    EXPECT_EQ(::recv(muet, &accuse, 1, 0), 0);
    ::close(muet);
    ::close(lent);
}

// A peer running as another user is refused before anything is read, even when it can reach the
// socket (the runtime folder normally keeps it out already).
TEST(InstanceUnique, UnAutreUtilisateurEstRefuse) {
    if (::geteuid() != 0) GTEST_SKIP() << "changer d'utilisateur demande d'être root";
    faux::DossierTemporaire dossier;
    ASSERT_EQ(::chmod(dossier.chemin().c_str(), 0755), 0);
    auto premier = VerrouInstance::prendre(dossier.chemin());
    ASSERT_TRUE(premier.ok() && premier->prise());
    ASSERT_EQ(::chmod((dossier.chemin() / std::string(FICHIER_PRISE)).c_str(), 0777), 0);
    Recus recus;
    EcouteInstance ecoute(*premier->prise(), recus.rappel());
    const pid_t enfant = ::fork();
    if (enfant == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        std::_Exit(transmettre_arguments(dossier.chemin(), {"/x", "quorlin://ouvrir"}).ok() ? 0 : 1);
    }
    int statut = 0;
    ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
    EXPECT_EQ(WEXITSTATUS(statut), 1);
    ASSERT_TRUE(transmettre_arguments(dossier.chemin(), {"/x", "du même utilisateur"}).ok());
    ASSERT_EQ(recus.attendre(1), 1u);
    EXPECT_EQ(recus.listes[0], (std::vector<std::string>{"/x", "du même utilisateur"}));
}

// The program itself started twice as the same user: the second start hands its link over and
// ends at once, silently, and the first one's engine (its calls) is left alone: the same engine,
// its baresip and its link to the first run. When the first run cannot answer (stopped while the
// second start waits), the second says so and ends, and still touches nothing of the first's.
TEST(Programme, SecondLancementTransmetEtSeTermine) {
    const std::string fin = "code 0\nmoteur du premier vivant\npremier vivant\n";
    for (const bool figer : {false, true}) {
        SCOPED_TRACE(figer ? "premier figé" : "premier libre");
        std::vector<std::string> commande{"/usr/bin/python3", std::string(QR_SOURCES) + "/tests/cadre/deux_lancements.py",
                                          std::string(QR_BINAIRES) + "/programmes/quorlin-ruziz"};
        if (figer) commande.push_back("figer");
        const auto [code, sortie] = essais::executer_programme(commande);
        EXPECT_EQ(code, 0) << sortie;
        if (!figer) EXPECT_EQ(sortie, "sortie " + fin);
        else {
            EXPECT_TRUE(sortie.ends_with(std::string(DEJA_LANCE) + "\n" + fin)) << sortie;
        }
    }
}

}  // namespace
}  // namespace quorlin::cadre::instance_unique
