// Our recording module as the recording job will read it, on loopback: "moi", a stand-in over
// Debian's baresip 1.0.0 recording every call (its 440 Hz sine stands in for the user's
// microphone), and its peers, stand-ins each sending its own tone, all registered with kamailio.
// The files it reports are read back whole, each side's joined end to end as the job joins them.

#include "faux/attente.hpp"
#include "faux/correspondant.hpp"
#include "faux/registraire.hpp"
#include "faux/tonalites_entendues.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>

#include <fstream>
#include <thread>

namespace quorlin::relais {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using StandIn = faux::Correspondant;
using faux::id_de_numerotation;

constexpr double MICRO = 440;   // the sine of a stand-in without a sound card

// What the module reported of the files of the calls with `distant`, `quoi` being "dump",
// "close_enc", "close_dec" or "echec": their paths in order, the sent ("enc") or received side's.
std::vector<fs::path> fichiers(StandIn& s, const std::string& quoi, const std::string& distant, const std::string& cote) {
    std::vector<fs::path> liste;
    const std::string prefixe = "sndfile," + quoi + ",";
    for (const auto& e : s.recus()) {
        const std::string param = e.value("param", "");
        if (e.value("type", "") != "MODULE" || !param.starts_with(prefixe)) continue;
        const fs::path chemin = param.substr(prefixe.size());
        const auto nom = chemin.filename().string();
        if (nom.find("=>sip:" + distant + "@") != std::string::npos && nom.ends_with("-" + cote + ".wav"))
            liste.push_back(chemin);
    }
    return liste;
}

// The tone's strength over the last `secondes` of the latest file of that side, once it has them.
std::optional<double> recente(StandIn& s, const std::string& distant, const std::string& cote, double hz,
                              double secondes = 0.3) {
    s.synchroniser();
    const auto liste = fichiers(s, "dump", distant, cote);
    if (liste.empty()) return std::nullopt;
    const auto f = faux::forces_recentes(liste.back(), {hz}, secondes);
    if (!f) return std::nullopt;
    return f->front();
}

bool attendre_force(StandIn& s, const std::string& distant, const std::string& cote, double hz, bool presente) {
    return essais::attendre_que(
        [&] {
            const auto f = recente(s, distant, cote, hz);
            return f && (presente ? *f > 0.1 : *f < 0.01);
        },
        essais::ATTENTE_MAX, 50ms);
}

class EnregistrementModuleReel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/baresip") || !faux::Registraire::disponible())
            GTEST_SKIP() << "baresip ou kamailio absent (paquets baresip-core et kamailio)";
        registraire_.emplace(std::map<std::string, std::string>{
            {"moi", "secret-moi"}, {"alice", "secret-alice"}, {"bob", "secret-bob"}});
        domaine_ = "127.0.0.1:" + std::to_string(registraire_->port());
    }

    // `pair` calls `moi`, who answers; the call's ids at moi and at the peer, once both sides'
    // files are open.
    std::pair<std::string, std::string> appel(StandIn& pair, StandIn& moi, const std::string& nom) {
        const auto id = id_de_numerotation(pair.commande("dial", "sip:moi@" + domaine_));
        EXPECT_FALSE(id.empty());
        const auto entrant = moi.evenement("CALL_INCOMING");
        const std::string id_moi = entrant.value("id", "");
        EXPECT_TRUE(moi.commande("accept", id_moi).ok);
        EXPECT_FALSE(pair.evenement("CALL_ESTABLISHED", id).is_null());
        EXPECT_TRUE(ouverts(moi, nom, 1));
        return {id_moi, id};
    }

    // Both sides of the call with `distant` have had `n` files opened.
    static bool ouverts(StandIn& moi, const std::string& distant, std::size_t n) {
        return essais::attendre_que([&] {
            moi.synchroniser();
            return fichiers(moi, "dump", distant, "enc").size() >= n && fichiers(moi, "dump", distant, "dec").size() >= n;
        });
    }

    std::optional<faux::Registraire> registraire_;
    std::string domaine_;
};

// Each side's files joined end to end, as the recording job reads them, and where each file
// starts (in frames).
struct Cote {
    faux::ExtraitWav tout;
    std::vector<std::size_t> debuts;
    std::vector<double> durees;   // seconds
};

Cote joindre(const std::vector<fs::path>& liste) {
    Cote c;
    for (const auto& f : liste) {
        const auto lu = faux::lire_wav(f);
        EXPECT_TRUE(lu) << f;
        if (!lu) continue;
        EXPECT_EQ(lu->canaux, 1u) << f;
        if (c.tout.frequence == 0) c.tout = {lu->canaux, lu->frequence, {}};
        EXPECT_EQ(lu->frequence, c.tout.frequence) << f;
        c.debuts.push_back(c.tout.echantillons.size());
        c.durees.push_back(static_cast<double>(lu->echantillons.size()) / lu->frequence);
        c.tout.echantillons.insert(c.tout.echantillons.end(), lu->echantillons.begin(), lu->echantillons.end());
    }
    return c;
}

// The first moment (seconds from the side's start), from frame `depuis`, where the tone is heard
// over 20 ms.
std::optional<double> debut_tonalite(const Cote& c, std::size_t depuis, double hz) {
    const std::size_t fenetre = c.tout.frequence / 50;
    for (std::size_t t = depuis; t + fenetre <= c.tout.echantillons.size(); t += fenetre / 4)
        if (faux::force(c.tout, hz, t, fenetre) > 0.1) return static_cast<double>(t) / c.tout.frequence;
    return std::nullopt;
}

// Three holds of the call by the user, each followed by its resume; then both ends muted and
// unmuted at once, which marks one moment on both sides. The recording goes on after each resume
// whether or not the conference module is loaded; a hold is absent from both sides (the user's
// microphone, which baresip keeps running through a hold, never reaches it), so each file of a
// side lasts as long as the other side's file of the same stretch, and the moment marked stands
// at the same place on both sides of the joined recording.
class AttentesEnregistrees : public EnregistrementModuleReel, public ::testing::WithParamInterface<bool> {};

TEST_P(AttentesEnregistrees, LesDeuxCotesRestentEnPhase) {
    constexpr double ALICE = 700;
    StandIn alice(false, static_cast<int>(ALICE));
    StandIn moi(true, 0, GetParam());
    alice.inscrire("alice", domaine_);
    moi.inscrire("moi", domaine_);
    const auto [id, id_alice] = appel(alice, moi, "alice");
    ASSERT_TRUE(attendre_force(moi, "alice", "dec", ALICE, true));

    for (std::size_t n = 2; n <= 4; ++n) {
        SCOPED_TRACE(testing::Message() << "reprise " << n - 1);
        ASSERT_TRUE(moi.commande("hold", id).ok);
        ASSERT_FALSE(alice.evenement("CALL_HOLD").is_null());
        // The hold's length only gives a fault room to show; nothing waits on it.
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(moi.commande("resume", id).ok);
        ASSERT_FALSE(alice.evenement("CALL_RESUME").is_null());
        ASSERT_TRUE(ouverts(moi, "alice", n)) << "aucun nouveau fichier de l'appel repris";
        ASSERT_TRUE(attendre_force(moi, "alice", "dec", ALICE, true));
    }

    // The mark: both ends silent, then both heard again at once.
    for (const char* etat : {"yes", "no"}) {
        ASSERT_TRUE(moi.commande("callfind", id).ok);
        ASSERT_TRUE(moi.commande("mute", etat).ok);
        ASSERT_TRUE(alice.commande("callfind", id_alice).ok);
        ASSERT_TRUE(alice.commande("mute", etat).ok);
        const bool entendu = std::string(etat) == "no";
        ASSERT_TRUE(attendre_force(moi, "alice", "enc", MICRO, entendu)) << etat;
        ASSERT_TRUE(attendre_force(moi, "alice", "dec", ALICE, entendu)) << etat;
    }

    ASSERT_TRUE(moi.commande("hangup", id).ok);
    ASSERT_FALSE(moi.evenement("CALL_CLOSED", id).is_null());
    ASSERT_TRUE(essais::attendre_que([&] {
        moi.synchroniser();
        return fichiers(moi, "close_enc", "alice", "enc").size() == fichiers(moi, "dump", "alice", "enc").size() &&
               fichiers(moi, "close_dec", "alice", "dec").size() == fichiers(moi, "dump", "alice", "dec").size();
    }));

    const auto envoye = joindre(fichiers(moi, "dump", "alice", "enc"));
    const auto recu = joindre(fichiers(moi, "dump", "alice", "dec"));
    ASSERT_EQ(envoye.durees.size(), recu.durees.size());
    // Each stretch lasts as long on both sides: nothing of a hold on the sent side.
    for (std::size_t i = 0; i < envoye.durees.size(); ++i)
        EXPECT_NEAR(envoye.durees[i], recu.durees[i], 0.15) << "fichier " << i + 1;
    const auto micro = debut_tonalite(envoye, envoye.debuts.back(), MICRO);
    const auto voix = debut_tonalite(recu, recu.debuts.back(), ALICE);
    ASSERT_TRUE(micro && voix);
    EXPECT_NEAR(*micro, *voix, 0.3) << "décalage entre les deux côtés après trois attentes";
}

INSTANTIATE_TEST_SUITE_P(Modules, AttentesEnregistrees, ::testing::Bool(),
                         [](const auto& conference) { return conference.param ? "AvecConference" : "SansConference"; });

// In a conference, each call's recording holds what was said to its caller: the user and the
// other joined callers, on its sent side.
TEST_F(EnregistrementModuleReel, ConferenceEnregistreCeQueChacunEntend) {
    const std::map<std::string, double> tonalites{{"alice", 700}, {"bob", 1100}};
    StandIn moi(true);
    moi.inscrire("moi", domaine_);
    std::vector<std::unique_ptr<StandIn>> pairs;
    for (const auto& [nom, hz] : tonalites) {
        pairs.push_back(std::make_unique<StandIn>(false, static_cast<int>(hz)));
        pairs.back()->inscrire(nom, domaine_);
        (void)appel(*pairs.back(), moi, nom);
    }
    const auto r = moi.commande("conference");
    ASSERT_TRUE(r.ok) << r.data;
    for (const auto& [nom, hz] : tonalites) {
        SCOPED_TRACE(nom);
        const double autre = nom == "alice" ? tonalites.at("bob") : tonalites.at("alice");
        EXPECT_TRUE(attendre_force(moi, nom, "enc", autre, true)) << "l'autre appelant manque au côté envoyé";
        const auto micro = recente(moi, nom, "enc", MICRO);
        const auto propre = recente(moi, nom, "enc", hz);
        ASSERT_TRUE(micro && propre);
        EXPECT_GT(*micro, 0.1);
        EXPECT_LT(*propre, 0.02) << "l'appelant s'entend lui-même";
    }
}

// A recording that stops working while the call is up is told at once, not at hang-up: its
// folder removed (the files with it), or the disk full.
TEST_F(EnregistrementModuleReel, EchecDitPendantLAppel) {
    enum class Panne { DossierRetire, DisquePlein };
    for (const auto panne : {Panne::DossierRetire, Panne::DisquePlein}) {
        SCOPED_TRACE(panne == Panne::DossierRetire ? "dossier retiré" : "disque plein");
        StandIn alice(false, 700);
        StandIn moi(true);
        alice.inscrire("alice", domaine_);
        moi.inscrire("moi", domaine_);
        const auto dossier = moi.enregistrements();
        bool monte = false;
        if (panne == Panne::DisquePlein) {
            monte = ::mount("tmpfs", dossier.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
            if (!monte) {
                std::cout << "montage tmpfs impossible ici : disque plein non vérifié\n";
                continue;
            }
        }
        const auto id = appel(alice, moi, "alice").first;
        if (panne == Panne::DossierRetire) {
            fs::remove_all(dossier);
        } else {
            std::ofstream plein(dossier / "plein", std::ios::binary);
            const std::string bloc(4096, '\0');
            while (plein.write(bloc.data(), static_cast<std::streamsize>(bloc.size()))) {}
        }
        const auto echec = moi.evenement([](const json& e) {
            return e.value("type", "") == "MODULE" && e.value("param", "").starts_with("sndfile,echec,");
        });
        EXPECT_FALSE(echec.is_null()) << "aucun échec dit pendant l'appel";
        EXPECT_TRUE(moi.commande("callfind", id).ok) << "l'appel n'est plus";
        ASSERT_TRUE(moi.commande("hangup", id).ok);
        ASSERT_FALSE(moi.evenement("CALL_CLOSED", id).is_null());
        if (monte) ::umount2(dossier.c_str(), MNT_DETACH);
    }
}

}  // namespace
}  // namespace quorlin::relais
