#include "coeur/sauvegardes.hpp"

#include "coeur/actions.hpp"
#include "coeur/chiffrement.hpp"
#include "coeur/enregistrement.hpp"
#include "coeur/ne_pas_deranger.hpp"
#include "coeur/noms.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/journaliseur.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/erreur_standard.hpp"
#include "faux/panne_ecriture.hpp"
#include "faux/sonde_verrou.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace quorlin::coeur::sauvegardes {
namespace {

namespace fs = std::filesystem;
using faux::PanneEcriture;

void ajouter_ligne(faux::CoeurEssai& essai, std::string id) {
    actions::executer_actions(essai.coeur, {actions::AjouterHistorique{faux::CoeurEssai::ligne_manquee(std::move(id), "0692000001")}});
}

std::string lire_texte(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// No stored file is written while the main lock is held: a slow or full disk never stalls the
// core. Each writer of the core runs once, and every write it makes is watched.
TEST(Sauvegardes, JamaisSousLeVerrouPrincipal) {
    faux::CoeurEssai essai;
    auto& coeur = *essai.coeur;
    std::mutex verrou_sondes;
    std::map<std::string, int> ecritures, sous_verrou;
    PanneEcriture sonde([&](const fs::path& cible) -> std::optional<int> {
        const bool libre = faux::verrou_libre(coeur.verrou);
        std::lock_guard garde(verrou_sondes);
        ++ecritures[cible.filename().string()];
        if (!libre) ++sous_verrou[cible.filename().string()];
        return std::nullopt;
    });

    ajouter_ligne(essai, "a1");
    EXPECT_TRUE(noms::retenir_nom_appelant(coeur, "+262692000001", "Léa", std::nullopt));
    ASSERT_TRUE(ne_pas_deranger::regler_ne_pas_deranger(coeur, true, 10));
    chiffrement::adopter_bloc_chiffrement(
        essai.coeur,
        {1, "tls", "pbx.exemple.re:5061", "sip:p-201@pbx.exemple.re:5061;transport=tls", "autorite", "", "",
         "srtp-mand", true},
        "pbx.exemple.re:5061", "p-201", false);
    {
        std::lock_guard verrou(coeur.verrou);
        coeur::Televersement envoi;
        envoi.idAppel = "a1";
        coeur.etat.televersements.push_back(std::move(envoi));
    }
    enregistrement::retirer_televersement(coeur, "a1", false);
    ASSERT_TRUE(noms::oublier_appairage_velmorand(coeur));
    ASSERT_TRUE(noms::effacer_historique_local(coeur));

    std::lock_guard garde(verrou_sondes);
    for (const char* nom : {"historique.qrp", "noms.qrp", "reglages.json", "chiffrement-standard.json",
                            "televersements.qrp", "file.qrp"}) {
        SCOPED_TRACE(nom);
        EXPECT_GT(ecritures[nom], 0);
        EXPECT_EQ(sous_verrou[nom], 0);
    }
}

// Two changes of one file, the first one's write slow: the file must end with the last change
// made in memory, not with the copy the slow writer took earlier.
TEST(Sauvegardes, LeDernierChangementEstCeluiDuDisque) {
    faux::CoeurEssai essai;
    auto& coeur = *essai.coeur;
    std::mutex m;
    std::condition_variable cv;
    bool premier_en_cours = false, relache = false;
    int appels = 0;
    PanneEcriture lente([&](const fs::path& cible) -> std::optional<int> {
        if (cible.filename() != "reglages.json") return std::nullopt;
        std::unique_lock verrou(m);
        if (++appels > 1) return std::nullopt;
        premier_en_cours = true;
        cv.notify_all();
        cv.wait(verrou, [&] { return relache; });
        return std::nullopt;
    });

    std::thread pause([&] { (void)ne_pas_deranger::regler_ne_pas_deranger(coeur, true, 30); });
    {
        std::unique_lock verrou(m);
        cv.wait(verrou, [&] { return premier_en_cours; });
    }
    std::thread reprise([&] { (void)ne_pas_deranger::regler_ne_pas_deranger(coeur, false, std::nullopt); });
    // The second change is in memory before the first write is let through.
    while (true) {
        std::lock_guard verrou(coeur.verrou);
        if (!coeur.etat.reglages.nePasDeranger) break;
    }
    {
        std::lock_guard verrou(m);
        relache = true;
    }
    cv.notify_all();
    pause.join();
    reprise.join();

    auto fichier = coffre::reglages::lire_reglages(lire_texte(essai.chemin("reglages.json")));
    ASSERT_TRUE(fichier);
    EXPECT_FALSE(fichier->nePasDeranger);
    EXPECT_FALSE(fichier->nePasDerangerJusqua);
}

// A failed save is logged once, not at every change, the change staying in memory; the next
// save that succeeds writes it too. A folder in the file's place is also shown to the page once.
TEST(Sauvegardes, EchecJournaliseUneFoisPuisRattrape) {
    commun::journaliseur::installer_journaliseur();
    faux::CoeurEssai essai;
    std::string journal;
    {
        auto plein = PanneEcriture::disque_plein("historique.qrp");
        faux::ErreurStandardCapturee capture;
        ajouter_ligne(essai, "a1");
        ajouter_ligne(essai, "a2");
        journal = capture.contenu();
    }
    EXPECT_EQ(journal,
              "[quorlin] WARN historique.qrp non enregistré (No space left on device (os error 28)) ; nouvel essai "
              "au prochain changement\n");
    EXPECT_FALSE(fs::exists(essai.chemin("historique.qrp")));
    {
        faux::ErreurStandardCapturee capture;
        ajouter_ligne(essai, "a3");
        journal = capture.contenu();
    }
    EXPECT_EQ(journal, "[quorlin] INFO historique.qrp de nouveau enregistré\n");
    const auto stocke = essai.lire_chiffre("historique.qrp");
    ASSERT_TRUE(stocke);
    for (const char* id : {"a1", "a2", "a3"}) EXPECT_NE(stocke->find(id), std::string::npos) << id;

    // A folder where the file goes: every save fails, and the user is told once.
    fs::remove(essai.chemin("historique.qrp"));
    fs::create_directories(essai.chemin("historique.qrp") / "dedans");
    {
        faux::ErreurStandardCapturee capture;
        ajouter_ligne(essai, "a4");
        ajouter_ligne(essai, "a5");
        journal = capture.contenu();
    }
    EXPECT_EQ(journal,
              "[quorlin] WARN historique.qrp non enregistré (Is a directory (os error 21)) ; nouvel essai au "
              "prochain changement\n");
    const std::string attendu = "Impossible d'enregistrer historique.qrp : un dossier occupe sa place (" +
                                essai.chemin("historique.qrp").string() + ").";
    EXPECT_EQ(essai.pont->messages(), std::vector<std::string>{attendu});
}

}  // namespace
}  // namespace quorlin::coeur::sauvegardes
