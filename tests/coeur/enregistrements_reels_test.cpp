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
#include "moteur/moteur_essai.hpp"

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
// A user whose address is too long for the engine to put it in a recording file's name, once
// percent-encoded ("!" takes three bytes there).
const std::string LONG = "longue" + std::string(40, '!');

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
        registraire_.emplace(std::map<std::string, std::string>{{"201", "secret-201"},
                                                                {"202", "secret-202"},
                                                                {"203", "secret-203"},
                                                                {"204", "secret-204"},
                                                                {"anonymous", "secret-anonymous"},
                                                                {LONG, "secret-" + LONG}});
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
        if (!reponse_anticipee) return pair_sur(numero, TONALITES.at(numero));
        auto p = std::make_unique<Correspondant>(false, static_cast<int>(TONALITES.at(numero)));
        auto ligne = moteur::configuration::composer_ligne_compte(
            coffre::comptes::CompteSip{numero, "secret-" + numero, domaine_, "", "", "", "udp"}, 600);
        ligne.replace(ligne.find("answermode=manual"), 17, "answermode=early");
        EXPECT_TRUE(p->commande("uanew", ligne).ok);
        EXPECT_FALSE(p->evenement("REGISTER_OK").is_null());
        return p;
    }

    // A peer registered as `compte`, sending a tone of `hz`.
    std::unique_ptr<Correspondant> pair_sur(const std::string& compte, double hz) {
        auto p = std::make_unique<Correspondant>(false, static_cast<int>(hz));
        p->inscrire(compte, domaine_);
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
    bool entendu(const std::string& id, double hz, std::size_t n = 1) {
        return moteur::essai::attendre_que([&] {
            const auto fichiers = recus(id);
            if (fichiers.size() < n) return false;
            const auto f = faux::forces_recentes(fichiers.back(), {hz}, 0.2);
            return f && f->front() > 0.1;
        });
    }
    bool entendu(const std::string& id, const std::string& numero, std::size_t n = 1) {
        return entendu(id, TONALITES.at(numero), n);
    }

    // Every received-audio file of the call holds its peer's tone (at about half of full scale)
    // and, anywhere in it, nothing of the other peers' (nothing above the codec's noise). A file
    // too short to tell (a call held as soon as answered) is passed over, not the latest.
    void verifier(const std::string& id, const std::string& numero) { verifier(id, TONALITES.at(numero)); }
    void verifier(const std::string& id, double tonalite) {
        const auto fichiers = recus(id);
        ASSERT_FALSE(fichiers.empty()) << id;
        for (const auto& fichier : fichiers) {
            SCOPED_TRACE(fichier.filename().string());
            const auto extrait = faux::lire_wav(fichier);
            if (fichier != fichiers.back() && !(extrait && faux::forces_maximales(*extrait, {0}, 0.2))) continue;
            ASSERT_TRUE(extrait) << "fichier illisible";
            verifier_tonalites(*extrait, tonalite);
        }
    }

    // The call's stored recording, once the job has run: its first channel (the remote party)
    // holds the tone `hz` and, anywhere in it, none of the others. Its holds are silence there, of
    // whatever length the test's steps took, so the tones are looked for stretch by stretch.
    void verifier_stocke(const std::string& id, double tonalite) {
        SCOPED_TRACE("enregistrement stocké de l'appel " + id);
        ASSERT_TRUE(banc_->attendre([&](const auto& e) {
            for (const auto& l : e.historique)
                if (l.id == id) return l.enregistrement == historique::StatutEnregistrement::Local;
            return false;
        })) << id;
        auto flac = enregistrement_stocke(*banc_, id);
        ASSERT_TRUE(flac.ok);
        ASSERT_EQ(flac.voies.size(), 2u);
        verifier_tonalites(faux::ExtraitWav{1, flac.frequence, std::move(flac.voies[0])}, tonalite);
    }

    // The tone `tonalite` somewhere in the first channel, and none of the other peers' anywhere.
    static void verifier_tonalites(const faux::ExtraitWav& extrait, double tonalite) {
        for (const auto& [autre, hz] : TONALITES) {
            const auto f = faux::forces_maximales(extrait, {hz}, 0.2);
            ASSERT_TRUE(f) << "illisible ou trop court";
            if (hz == tonalite)
                EXPECT_GT(f->front(), 0.1) << tonalite << " Hz absent";
            else
                EXPECT_LT(f->front(), 0.02) << autre << " entendu dans l'appel à " << tonalite << " Hz";
        }
    }

    // With the call `a` (its peer sending `hz_a`) answered: the peer `pb` (sending `hz_b`) calls and
    // is answered (the program holds `a`), then the user switches back and forth; every file of
    // each call, and each call's stored recording once both are hung up, holds its own peer.
    void bascules(const std::string& a, double hz_a, Correspondant& pb, double hz_b) {
        const auto b = sonner(pb);
        decrocher(b);
        ASSERT_TRUE(entendu(b, hz_b));
        attente(b, true);
        attente(a, false);
        ASSERT_TRUE(entendu(a, hz_a, 2)) << "aucun nouveau fichier de l'appel repris";
        attente(a, true);
        attente(b, false);
        ASSERT_TRUE(entendu(b, hz_b, 2)) << "aucun nouveau fichier de l'appel repris";
        verifier(a, hz_a);
        verifier(b, hz_b);
        for (const auto& id : {a, b}) EXPECT_EQ(commande("raccrocher", {{"id", id}}), REPONSE_NULLE);
        verifier_stocke(a, hz_a);
        verifier_stocke(b, hz_b);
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

// Two calls that their remote addresses do not tell apart: two callers with a withheld number,
// two calls from one number, or a caller whose address is too long for the files' names.
TEST_F(EnregistrementsReels, AppelsAuxAdressesIndistinctes) {
    struct Cas {
        const char* nom;
        std::string compte_a, compte_b;
    };
    const Cas cas[] = {
        {"deux numéros masqués", "anonymous", "anonymous"},
        {"un numéro deux fois", "202", "202"},
        {"adresse trop longue pour le nom", LONG, "203"},
    };
    ASSERT_NO_FATAL_FAILURE(demarrer());
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto alice = pair_sur(c.compte_a, 700);
        auto bob = pair_sur(c.compte_b, 1100);
        const auto a = sonner(*alice);
        decrocher(a);
        ASSERT_TRUE(entendu(a, 700.0));
        ASSERT_NO_FATAL_FAILURE(bascules(a, 700, *bob, 1100));
    }
}

// A call dialled as a bare number (the program keeps "202", the engine's files carry its SIP
// address), then an incoming call, and the switch between them.
TEST_F(EnregistrementsReels, AppelComposeNuEtAppelEntrant) {
    ASSERT_NO_FATAL_FAILURE(demarrer());
    auto alice = pair("202");
    auto bob = pair("203");
    const auto appel = commande("appeler", {{"numero", "202"}});
    ASSERT_TRUE(appel.first) << appel.second;
    const std::string a = json::parse(appel.second).get<std::string>();
    const auto entrant = alice->evenement("CALL_INCOMING");
    ASSERT_TRUE(alice->commande("accept", entrant.value("id", "")).ok);
    ASSERT_TRUE(entendu(a, "202"));
    ASSERT_NO_FATAL_FAILURE(bascules(a, TONALITES.at("202"), *bob, TONALITES.at("203")));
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
