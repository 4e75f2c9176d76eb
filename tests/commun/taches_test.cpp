#include "commun/taches.hpp"

#include "commun/journaliseur.hpp"
#include "faux/attente.hpp"
#include "faux/horloge_faux.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::commun::taches {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen promptly: only a hang reaches it.
constexpr auto LONGTEMPS = essais::ATTENTE_MAX;

// Sends `valeur` through `envoi` when the last copy of the owning task goes, that is after the
// pool has finished with the task (including logging what escaped it).
template <class T>
struct EnvoiALaFin {
    EnvoiALaFin(EnvoiUneFois<T> e, T v) : envoi(std::move(e)), valeur(std::move(v)) {}
    ~EnvoiALaFin() { envoi.envoyer(std::move(valeur)); }
    EnvoiUneFois<T> envoi;
    T valeur;
};

// A main loop of our own on a thread, installed the way the window host installs its own.
class BoucleFaux {
public:
    BoucleFaux() {
        auto [envoi, attente] = une_fois<bool>();
        fil_ = std::thread([this, envoi = std::move(envoi)]() mutable {
            auto [emetteur, recepteur] = canal<std::function<void()>>();
            definir_fil_principal(
                [emetteur](std::function<void()> f) mutable { emetteur.envoyer(std::move(f)); });
            envoi.envoyer(true);
            while (!arret_) {
                if (auto f = recepteur.recevoir_pour(LONGTEMPS)) (*f)();
            }
        });
        EXPECT_TRUE(attente.attendre_pour(LONGTEMPS));
    }
    ~BoucleFaux() {
        sur_fil_principal([this] { arret_ = true; });
        fil_.join();
    }
    std::thread::id id() const { return fil_.get_id(); }

private:
    bool arret_ = false;   // only touched on the loop's thread
    std::thread fil_;
};

// ---- Tasks ---------------------------------------------------------------------------------

// Every task waits until all of them have started: with fewer threads than tasks, the last ones
// would never start and the first ones would wait until the bound.
TEST(Taches, DeuxCentsTachesBloquantesTournentEnsemble) {
    constexpr int NOMBRE = 200;
    std::atomic<int> arrivees{0};
    Signal tous_arrives;
    auto [emetteur, recepteur] = canal<bool>();

    for (int i = 0; i < NOMBRE; ++i) {
        lancer_tache([&arrivees, &tous_arrives, emetteur]() mutable {
            if (++arrivees == NOMBRE) tous_arrives.reveiller_tous();
            const auto limite = std::chrono::steady_clock::now() + LONGTEMPS;
            // A wake-all stores nothing: one raised between the check and the wait is missed,
            // so the wait is short and the count decides.
            while (arrivees < NOMBRE && std::chrono::steady_clock::now() < limite)
                tous_arrives.attendre_pour(10ms);
            emetteur.envoyer(arrivees == NOMBRE);
        });
    }
    emetteur = Emetteur<bool>();

    int terminees = 0;
    while (auto tous = recepteur.recevoir_pour(LONGTEMPS + 5s)) {
        EXPECT_TRUE(*tous);
        ++terminees;
    }
    EXPECT_EQ(terminees, NOMBRE);
    EXPECT_TRUE(recepteur.ferme());
}

TEST(Taches, LanceeDuFilPrincipalTourneAilleursEtRendLaMainAvant) {
    definir_fil_principal([](std::function<void()>) {});
    ASSERT_TRUE(est_fil_principal());

    Signal depart;
    std::atomic<bool> faite{false};
    auto [envoi, attente] = une_fois<std::thread::id>();
    lancer_tache([&, envoi = std::make_shared<EnvoiUneFois<std::thread::id>>(std::move(envoi))] {
        depart.attendre_pour(LONGTEMPS);
        faite = true;
        envoi->envoyer(std::this_thread::get_id());
    });
    EXPECT_FALSE(faite);
    depart.reveiller();

    auto fil = attente.attendre_pour(LONGTEMPS);
    ASSERT_TRUE(fil);
    EXPECT_NE(*fil, std::this_thread::get_id());
}

TEST(Taches, LanceeDUnFilEtrangerTourne) {
    auto [envoi, attente] = une_fois<bool>();
    std::thread etranger([envoi = std::move(envoi)]() mutable {
        lancer_tache([envoi = std::make_shared<EnvoiUneFois<bool>>(std::move(envoi))] {
            envoi->envoyer(true);
        });
    });
    etranger.join();
    EXPECT_EQ(attente.attendre_pour(LONGTEMPS), true);
}

TEST(Taches, ExceptionContenueEtJournaliseeSansSonMessage) {
    commun::journaliseur::installer_journaliseur();
    testing::internal::CaptureStderr();
    {
        auto [envoi, attente] = une_fois<bool>();
        auto fin = std::make_shared<EnvoiALaFin<bool>>(std::move(envoi), true);
        lancer_tache([fin] { throw std::runtime_error("mot de passe hunter2"); });
        fin.reset();
        EXPECT_EQ(attente.attendre_pour(LONGTEMPS), true);
    }
    {
        auto [envoi, attente] = une_fois<bool>();
        auto fin = std::make_shared<EnvoiALaFin<bool>>(std::move(envoi), true);
        lancer_tache([fin] { throw 42; });
        fin.reset();
        EXPECT_EQ(attente.attendre_pour(LONGTEMPS), true);
    }
    const std::string journal = testing::internal::GetCapturedStderr();
    EXPECT_NE(journal.find("[quorlin] WARN "), std::string::npos) << journal;
    EXPECT_NE(journal.find("std::runtime_error"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("hunter2"), std::string::npos) << journal;

    // The pool still runs tasks afterwards.
    auto [envoi, attente] = une_fois<bool>();
    lancer_tache([envoi = std::make_shared<EnvoiUneFois<bool>>(std::move(envoi))] {
        envoi->envoyer(true);
    });
    EXPECT_EQ(attente.attendre_pour(LONGTEMPS), true);
}

// ---- Main thread ----------------------------------------------------------------------------

TEST(FilPrincipal, SurFilPrincipalDepuisUnAutreFil) {
    BoucleFaux boucle;
    EXPECT_FALSE(est_fil_principal());

    std::thread::id fil;
    bool principal = false;
    sur_fil_principal([&] {
        fil = std::this_thread::get_id();
        principal = est_fil_principal();
        // Already on the main thread: runs directly instead of waiting for itself.
        sur_fil_principal([&] { principal = principal && est_fil_principal(); });
    });
    EXPECT_EQ(fil, boucle.id());
    EXPECT_TRUE(principal);

    try {
        sur_fil_principal([] { throw std::runtime_error("refus"); });
        ADD_FAILURE() << "exception perdue";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refus");
    }
}

TEST(FilPrincipal, SansBouclePrincipaleUtilisable) {
    // Recorded but with no poster: nothing can reach that thread.
    std::thread([] { definir_fil_principal(nullptr); }).join();
    std::atomic<bool> execute{false};
    EXPECT_THROW(sur_fil_principal([&] { execute = true; }), std::logic_error);

    // A loop that has ended drops what is posted: the caller is told instead of waiting forever.
    std::thread([] { definir_fil_principal([](std::function<void()>) {}); }).join();
    EXPECT_THROW(sur_fil_principal([&] { execute = true; }), std::logic_error);
    EXPECT_FALSE(execute);
}

// ---- Cancellation ---------------------------------------------------------------------------

TEST(Annulation, AbonnesUneSeuleFoisEtTardifsAussitot) {
    Annulation annulation;
    int premier = 0, retire = 0, tardif = 0;
    annulation.abonner([&] { ++premier; });
    const auto abonnement = annulation.abonner([&] { ++retire; });
    annulation.desabonner(abonnement);
    EXPECT_FALSE(annulation.annulee());

    annulation.annuler();
    annulation.annuler();
    EXPECT_TRUE(annulation.annulee());
    EXPECT_EQ(premier, 1);
    EXPECT_EQ(retire, 0);

    EXPECT_EQ(annulation.abonner([&] { ++tardif; }), 0u);
    EXPECT_EQ(tardif, 1);
}

TEST(Annulation, DesabonnerAttendLAbonneEnCours) {
    Annulation annulation;
    Signal entre, continuer;
    std::atomic<bool> sorti{false};
    Annulation::Abonnement abonnement = 0;
    abonnement = annulation.abonner([&] {
        entre.reveiller();
        continuer.attendre_pour(LONGTEMPS);
        sorti = true;
    });
    // A subscriber removing itself must not wait for itself.
    Annulation::Abonnement lui_meme = 0;
    lui_meme = annulation.abonner([&] { annulation.desabonner(lui_meme); });

    std::thread annuleur([&] { annulation.annuler(); });
    ASSERT_TRUE(entre.attendre_pour(LONGTEMPS));
    std::atomic<bool> sorti_avant_retour{false};
    std::thread desabonneur([&] {
        annulation.desabonner(abonnement);
        sorti_avant_retour = sorti.load();
    });
    std::this_thread::sleep_for(20ms);   // lets the desabonneur reach its wait
    continuer.reveiller();
    desabonneur.join();
    annuleur.join();
    EXPECT_TRUE(sorti_avant_retour);
}

// ---- Wake-up signal -------------------------------------------------------------------------

TEST(Signal, PermisUniqueStocke) {
    Signal signal;
    signal.reveiller();
    signal.reveiller();   // still one permit
    EXPECT_TRUE(signal.attendre_pour(0ms));
    EXPECT_FALSE(signal.attendre_pour(10ms));
}

TEST(Signal, ReveillerTousNeStockeRien) {
    Signal signal;
    signal.reveiller_tous();
    EXPECT_FALSE(signal.attendre_pour(10ms));
}

TEST(Signal, ReveilDUnAutreFil) {
    Signal signal;
    std::thread autre([&] { signal.reveiller(); });
    EXPECT_TRUE(signal.attendre_pour(LONGTEMPS));
    autre.join();
}

TEST(Signal, FermeFinitToutesLesAttentes) {
    Signal signal;
    std::thread autre([&] { EXPECT_TRUE(signal.attendre_pour(LONGTEMPS)); });
    signal.fermer();
    autre.join();
    // Closed for good: later waits end at once, and a permit does not reopen it.
    EXPECT_TRUE(signal.attendre_pour(LONGTEMPS));
    signal.reveiller();
    EXPECT_TRUE(signal.attendre_pour(LONGTEMPS));
}

TEST(Signal, AttenteEnCourseAvecUnTravail) {
    // The work ends first: the wait ends without taking the permit given meanwhile.
    Signal signal;
    Annulation fini;
    std::thread travail([&] { fini.annuler(); });
    EXPECT_FALSE(signal.attendre_pour(LONGTEMPS, fini));
    travail.join();
    signal.reveiller();
    EXPECT_FALSE(signal.attendre_pour(LONGTEMPS, fini));
    EXPECT_TRUE(signal.attendre_pour(0ms));

    // The signal comes first.
    Annulation jamais;
    std::thread reveil([&] { signal.reveiller(); });
    EXPECT_TRUE(signal.attendre_pour(LONGTEMPS, jamais));
    reveil.join();
    EXPECT_FALSE(signal.attendre_pour(10ms, jamais));
}

// ---- Channels -------------------------------------------------------------------------------

TEST(Canal, VidageDansLOrdrePuisFermetureAuDernierEmetteur) {
    auto [emetteur, recepteur] = canal<std::string>();
    auto copie = emetteur;
    EXPECT_TRUE(emetteur.envoyer("un"));
    EXPECT_TRUE(copie.envoyer("deux"));
    emetteur = Emetteur<std::string>();
    EXPECT_EQ(recepteur.essayer_recevoir(), "un");
    EXPECT_FALSE(recepteur.ferme());   // a sender is left

    EXPECT_TRUE(copie.envoyer("trois"));
    { auto tampon = std::move(copie); }
    EXPECT_EQ(recepteur.recevoir(), "deux");
    EXPECT_EQ(recepteur.recevoir_pour(LONGTEMPS), "trois");
    EXPECT_TRUE(recepteur.ferme());
    EXPECT_EQ(recepteur.recevoir(), std::nullopt);   // closed: no wait
}

TEST(Canal, AttenteDepuisUnAutreFil) {
    auto [emetteur, recepteur] = canal<std::unique_ptr<int>>();
    EXPECT_FALSE(recepteur.recevoir_pour(10ms).has_value());
    EXPECT_FALSE(recepteur.ferme());   // timed out, not closed

    std::thread autre([emetteur = std::move(emetteur)]() mutable {
        emetteur.envoyer(std::make_unique<int>(7));
    });
    auto valeur = recepteur.recevoir_pour(LONGTEMPS);
    ASSERT_TRUE(valeur && *valeur);
    EXPECT_EQ(**valeur, 7);
    EXPECT_FALSE(recepteur.recevoir().has_value());   // the sender went with the thread
    autre.join();
}

TEST(Canal, EnvoiSansRecepteur) {
    auto [emetteur, recepteur] = canal<int>();
    { auto parti = std::move(recepteur); }
    EXPECT_FALSE(emetteur.envoyer(1));
}

TEST(Canal, AttenteAnnulee) {
    auto [emetteur, recepteur] = canal<int>();
    Annulation annulation;
    std::thread annuleur([&] { annulation.annuler(); });
    EXPECT_EQ(recepteur.recevoir(annulation), std::nullopt);
    annuleur.join();
    EXPECT_EQ(recepteur.recevoir_pour(LONGTEMPS, annulation), std::nullopt);   // already set

    // Values already queued still come first.
    emetteur.envoyer(3);
    EXPECT_EQ(recepteur.recevoir(annulation), 3);
}

// ---- One-shot reply --------------------------------------------------------------------------

TEST(UneFois, ValeurDepuisUnAutreFil) {
    auto [envoi, attente] = une_fois<std::string>();
    std::thread autre([envoi = std::move(envoi)]() mutable { EXPECT_TRUE(envoi.envoyer("ok")); });
    EXPECT_EQ(attente.attendre_pour(LONGTEMPS), "ok");
    autre.join();
    EXPECT_EQ(attente.attendre_pour(0ms), std::nullopt);   // taken once
}

TEST(UneFois, DelaiEcouleEmetteurAbandonneAnnulation) {
    {
        auto [envoi, attente] = une_fois<int>();
        EXPECT_EQ(attente.attendre_pour(10ms), std::nullopt);
        EXPECT_TRUE(envoi.envoyer(1));   // a late reply is still kept
        EXPECT_FALSE(envoi.envoyer(2));  // once only
        EXPECT_EQ(attente.attendre_pour(0ms), 1);
    }
    {
        auto [envoi, attente] = une_fois<int>();
        std::thread autre([envoi = std::move(envoi)] {});
        EXPECT_EQ(attente.attendre_pour(LONGTEMPS), std::nullopt);
        autre.join();
    }
    {
        auto [envoi, attente] = une_fois<int>();
        Annulation annulation;
        std::thread annuleur([&] { annulation.annuler(); });
        EXPECT_EQ(attente.attendre_pour(LONGTEMPS, annulation), std::nullopt);
        annuleur.join();
        { auto partie = std::move(attente); }
        EXPECT_FALSE(envoi.envoyer(1));
    }
}

// ---- Clock ----------------------------------------------------------------------------------

TEST(Horloge, InstantCommenceVersZeroEtNeReculePas) {
    // The first reading of the process: a fresh copy of this program, where nothing read the
    // clock before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(HorlogeSysteme().instant_ms().value_or(1'000'000) < 1'000 ? 0 : 1),
                testing::ExitedWithCode(0), "");

    HorlogeSysteme horloge;
    auto precedent = horloge.instant_ms().value();
    for (int i = 0; i < 1000; ++i) {
        const auto instant = horloge.instant_ms();
        ASSERT_TRUE(instant);
        EXPECT_GE(*instant, precedent);
        precedent = *instant;
    }
    // One reference for the whole process, whichever object reads it.
    EXPECT_GE(HorlogeSysteme().instant_ms().value(), precedent);
}

TEST(Horloge, MillisecondesDepuis1970) {
    using std::chrono::nanoseconds;
    struct Cas {
        std::int64_t nanosecondes;
        std::int64_t attendu;
    };
    const Cas cas[] = {
        {0, 0},
        {-1'000'000, -1},          // 1 ms before 1970
        {-1, -1},                  // rounded towards the past, not towards zero
        {999'999, 0},
        {-86'400'000'000'000, -86'400'000},
        {-86'400'000'000'001, -86'400'001},
        {1'700'000'000'123'456'789, 1'700'000'000'123},
        {std::numeric_limits<std::int64_t>::min(), -9'223'372'036'855},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nanosecondes);
        EXPECT_EQ(millisecondes_depuis_1970(nanoseconds(c.nanosecondes)), c.attendu);
    }
    const auto maintenant = HorlogeSysteme().horodatage_ms();
    EXPECT_GT(maintenant, 1'600'000'000'000);   // after 2020
}

TEST(Horloge, HorlogeFauxPiloteeParLeTest) {
    faux::HorlogeFaux horloge(100, -5);
    horloge.avancer(10);
    EXPECT_EQ(horloge.instant_ms(), 110u);
    EXPECT_EQ(horloge.horodatage_ms(), 5);
    horloge.definir_instant(std::nullopt);
    EXPECT_EQ(horloge.instant_ms(), std::nullopt);
}

}  // namespace
}  // namespace quorlin::commun::taches
