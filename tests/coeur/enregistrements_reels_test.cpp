// Each recording holds its own call, on the wire: the program's core on the engine stand-in over
// Debian's baresip, registered as 201 with kamailio on loopback, under the policy "toujours"; its
// peers are stand-ins each sending its own tone (202 at 700 Hz, 203 at 1100 Hz, 204 at 1500 Hz).
// What the core files under each call is read back: every received-audio file it gave a call
// must hold that call's peer, and no other.

#include "coeur/banc_moteur.hpp"
#include "coeur/historique.hpp"
#include "faux/application_faux.hpp"
#include "faux/correspondant.hpp"
#include "faux/registraire.hpp"
#include "faux/tonalites_entendues.hpp"
#include "moteur/configuration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>

#include <fstream>
#include <thread>

namespace quorlin::coeur::essai {
namespace {

namespace fs = std::filesystem;
using faux::Correspondant;
using nlohmann::json;
using Reponse = faux::ApplicationFaux::Reponse;

const Reponse REPONSE_NULLE{true, "null"};
const std::map<std::string, double> TONALITES = {{"202", 700}, {"203", 1100}, {"204", 1500}};

// A small file system of its own on a folder, taken down with its owner.
struct Montage {
    fs::path dossier;
    bool monte = false;
    Montage(const fs::path& d, const std::string& options) : dossier(d) {
        fs::create_directories(dossier);
        monte = ::mount("tmpfs", dossier.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~Montage() {
        if (monte) ::umount2(dossier.c_str(), MNT_DETACH);
        std::error_code ignore;
        fs::remove_all(dossier, ignore);
    }
};

class EnregistrementsReels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/baresip") || !faux::Registraire::disponible() || !fs::exists(Correspondant::executable()))
            GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
        registraire_.emplace(std::map<std::string, std::string>{
            {"201", "secret-201"}, {"202", "secret-202"}, {"203", "secret-203"}, {"204", "secret-204"}});
        domaine_ = "127.0.0.1:" + std::to_string(registraire_->port());
    }

    fs::path donnees() const { return base_ / "donnees"; }
    fs::path depots() const { return donnees() / "enregistrements-en-cours"; }

    // A small file system of its own on `dossier`; false where none can be mounted.
    bool monter(const fs::path& dossier, const std::string& options) {
        montage_.emplace(dossier, options);
        return montage_->monte;
    }

    // The core on its data folder, then the engine started, registered, recording every call.
    void demarrer() {
        banc_.emplace(true, false, "", Correspondant::executable(),
                      coffre::comptes::CompteSip{"201", "secret-201", domaine_, "", "", "", "udp"}, COMPTE_STANDARD,
                      donnees());
        banc_->lire([](auto& e) {
            e.veille.adresse_reseau = "127.0.0.1";
            return e.enregistrement_effectif = 0;
        });
        superviseur::lancer_superviseur(banc_->coeur);
        ASSERT_TRUE(banc_->attendre([](const auto& e) { return e.inscription_etat == coeur::EtatInscription::Inscrit; }));
        page_.application.coeur = banc_->coeur;
    }

    // The peer `numero`, sending its tone. One that answers early plays it as an announcement
    // before it answers (a 183 with media).
    std::unique_ptr<Correspondant> pair(const std::string& numero, bool reponse_anticipee = false) {
        auto p = std::make_unique<Correspondant>(false, static_cast<int>(TONALITES.at(numero)));
        if (!reponse_anticipee) {
            p->inscrire(numero, domaine_);
            return p;
        }
        auto ligne = moteur::configuration::composer_ligne_compte(
            coffre::comptes::CompteSip{numero, "secret-" + numero, domaine_, "", "", "", "udp"}, 600);
        ligne.replace(ligne.find("answermode=manual"), 17, "answermode=early");
        EXPECT_TRUE(p->commande("uanew", ligne).ok);
        EXPECT_FALSE(p->evenement("REGISTER_OK").is_null());
        return p;
    }

    // The peer calls the program; the call's id once it rings here.
    std::string sonner(Correspondant& p) {
        std::set<std::string> connus;
        banc_->lire([&](const auto& e) {
            for (const auto& a : e.appels) connus.insert(a.id);
            return 0;
        });
        EXPECT_FALSE(faux::id_de_numerotation(p.commande("dial", "sip:201@" + domaine_)).empty());
        std::string id;
        EXPECT_TRUE(banc_->attendre([&](const auto& e) {
            for (const auto& a : e.appels)
                if (!connus.contains(a.id) && a.phase == appel::PhaseAppel::Sonne) id = a.id;
            return !id.empty();
        }));
        return id;
    }

    Reponse commande(const std::string& nom, const json& arguments) { return page_.commande(nom, arguments.dump()); }

    void decrocher(const std::string& id) {
        EXPECT_EQ(commande("decrocher", {{"id", id}}), REPONSE_NULLE);
        EXPECT_TRUE(banc_->attendre([&](const auto& e) {
            for (const auto& a : e.appels)
                if (a.id == id) return a.decrocheLe.has_value();
            return false;
        }));
    }

    void attente(const std::string& id, bool active) {
        EXPECT_EQ(commande("attente", {{"id", id}, {"active", active}}), REPONSE_NULLE);
    }

    // The files the core gave the call (the received side's alone, or both), in the order it was
    // told of them.
    std::vector<fs::path> fichiers(const std::string& id, bool seulement_recus = true) {
        return banc_->lire([&](const auto& e) {
            std::vector<fs::path> liste;
            for (const auto& a : e.appels)
                if (a.id == id)
                    for (const auto& f : a.fichiersEnregistrement)
                        if (!seulement_recus || f.voie == appel::VoieEnregistrement::Dec) liste.push_back(f.chemin);
            return liste;
        });
    }
    std::vector<fs::path> recus(const std::string& id) { return fichiers(id); }

    // The call's `n`-th received-audio file (from 1) has come and holds its peer's tone.
    bool entendu(const std::string& id, const std::string& numero, std::size_t n = 1) {
        return moteur::essai::attendre_que([&] {
            const auto fichiers = recus(id);
            if (fichiers.size() < n) return false;
            const auto f = faux::forces_recentes(fichiers.back(), {TONALITES.at(numero)}, 0.2);
            return f && f->front() > 0.1;
        });
    }

    // Every received-audio file of the call holds its peer's tone (at about half of full scale)
    // and nothing of the other peers' (nothing above the codec's noise). A file too short to tell
    // (a call held as soon as answered) is passed over, not the latest.
    void verifier(const std::string& id, const std::string& numero) {
        const auto fichiers = recus(id);
        ASSERT_FALSE(fichiers.empty()) << id;
        for (const auto& fichier : fichiers) {
            SCOPED_TRACE(fichier.filename().string());
            if (fichier != fichiers.back() && !faux::forces_recentes(fichier, {0}, 0.2)) continue;
            for (const auto& [autre, hz] : TONALITES) {
                const auto f = faux::forces_recentes(fichier, {hz}, 0.2);
                ASSERT_TRUE(f) << "fichier illisible ou trop court";
                if (autre == numero)
                    EXPECT_GT(f->front(), 0.1) << numero << " absent";
                else
                    EXPECT_LT(f->front(), 0.02) << autre << " entendu dans l'appel de " << numero;
            }
        }
    }

    std::optional<faux::Registraire> registraire_;
    std::string domaine_;
    faux::DossierTemporaire base_;
    std::optional<Montage> montage_;   // taken down after the core has gone
    std::optional<BancMoteur> banc_;
    faux::ApplicationFaux page_;
};

// A second call answered while the first is held (the program holds it itself), then the user's
// own switch: the second held, the first resumed. Each file goes to the call whose audio it holds.
TEST_F(EnregistrementsReels, DeuxAppelsEtLaBascule) {
    ASSERT_NO_FATAL_FAILURE(demarrer());
    auto alice = pair("202");
    auto bob = pair("203");
    const auto a = sonner(*alice);
    decrocher(a);
    ASSERT_TRUE(entendu(a, "202"));
    const auto b = sonner(*bob);
    decrocher(b);
    ASSERT_TRUE(entendu(b, "203"));
    verifier(a, "202");
    verifier(b, "203");

    attente(b, true);
    attente(a, false);
    ASSERT_TRUE(entendu(a, "202", 2)) << "aucun nouveau fichier de l'appel repris";
    verifier(a, "202");
    verifier(b, "203");
}

// A dial that fails after an announcement (early media, then "busy"): nothing of it reaches the
// next call's recording.
TEST_F(EnregistrementsReels, AnnonceDUnAppelQuiEchoue) {
    ASSERT_NO_FATAL_FAILURE(demarrer());
    auto carole = pair("204", true);
    auto alice = pair("202");
    const auto appel = commande("appeler", {{"numero", "204"}});
    ASSERT_TRUE(appel.first) << appel.second;
    const std::string echoue = json::parse(appel.second).get<std::string>();
    // Answering early, the engine reports no incoming call: its answer's media is the first news.
    const auto entrant = carole->evenement([](const json& e) { return e.value("class", "") == "call"; });
    ASSERT_FALSE(entrant.is_null());
    // The announcement plays meanwhile; how long it lasts decides nothing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(carole->commande("hangup", entrant.value("id", "")).ok);
    ASSERT_TRUE(banc_->attendre([&](const auto& e) {
        for (const auto& x : e.appels)
            if (x.id == echoue) return x.fin.has_value();
        return false;
    }));

    const auto a = sonner(*alice);
    decrocher(a);
    ASSERT_TRUE(entendu(a, "202"));
    verifier(a, "202");
    // The call's audio was set up once: one file a side, and nothing of the failed dial (neither
    // what it received nor the microphone meanwhile).
    EXPECT_EQ(fichiers(a, false).size(), 2u);
    EXPECT_TRUE(fichiers(echoue, false).empty());
}

// Calls answered, held and resumed within a second: every file has a name of its own, and none
// is lost.
TEST_F(EnregistrementsReels, NomsUniquesQuelQueSoitLeMoment) {
    ASSERT_NO_FATAL_FAILURE(demarrer());
    auto alice = pair("202");
    auto bob = pair("203");
    const auto a = sonner(*alice);
    const auto b = sonner(*bob);
    decrocher(a);
    decrocher(b);
    ASSERT_TRUE(entendu(b, "203"));
    attente(b, true);
    ASSERT_FALSE(bob->evenement("CALL_HOLD").is_null());
    attente(b, false);
    ASSERT_TRUE(entendu(b, "203", 2)) << "aucun nouveau fichier de l'appel repris";
    attente(b, true);
    attente(a, false);
    ASSERT_TRUE(entendu(a, "202", 2)) << "aucun nouveau fichier de l'appel repris";
    verifier(a, "202");
    verifier(b, "203");
}

// The data folder on a file system of its own: the recording is written there all the same, and
// the recording job stores it.
TEST_F(EnregistrementsReels, DossierSurUnAutreSystemeDeFichiers) {
    if (!monter(depots(), "mode=0700")) GTEST_SKIP() << "montage tmpfs impossible ici";
    ASSERT_NO_FATAL_FAILURE(demarrer());
    auto alice = pair("202");
    const auto a = sonner(*alice);
    decrocher(a);
    ASSERT_TRUE(entendu(a, "202"));
    verifier(a, "202");
    EXPECT_EQ(commande("raccrocher", {{"id", a}}), REPONSE_NULLE);
    ASSERT_TRUE(banc_->attendre([&](const auto& e) {
        return !e.historique.empty() && e.historique[0].id == a &&
               e.historique[0].enregistrement == historique::StatutEnregistrement::Local;
    }));
    EXPECT_TRUE(fs::exists(banc_->dossier / "enregistrements" / (a + ".flac.qrp")));
}

// A full disk (the whole data folder, the engine's own files with it): the recordings cannot be
// written, the user is told, and the conference of the two calls still comes up.
TEST_F(EnregistrementsReels, DisquePleinLaConferenceReste) {
    if (!monter(donnees(), "size=16m,mode=0700")) GTEST_SKIP() << "montage tmpfs impossible ici";
    ASSERT_NO_FATAL_FAILURE(demarrer());
    {
        std::ofstream plein(donnees() / "plein", std::ios::binary);
        const std::string bloc(65536, '\0');
        while (plein.write(bloc.data(), static_cast<std::streamsize>(bloc.size()))) {}
    }
    auto alice = pair("202");
    auto bob = pair("203");
    const auto a = sonner(*alice);
    decrocher(a);
    const auto b = sonner(*bob);
    decrocher(b);
    for (const std::string numero : {"202", "203"}) {
        const auto texte = "L'enregistrement de l'appel avec " + numero + " a échoué : son fichier audio n'a pas pu être écrit.";
        EXPECT_TRUE(moteur::essai::attendre_que([&] {
            const auto m = banc_->pont->messages();
            return std::find(m.begin(), m.end(), texte) != m.end();
        })) << numero;
    }
    EXPECT_EQ(commande("conference", {{"id", a}}), REPONSE_NULLE);
    EXPECT_TRUE(recus(a).empty());
    EXPECT_TRUE(recus(b).empty());
}

}  // namespace
}  // namespace quorlin::coeur::essai
