// Recording uploads against the fake office service: chunks from the encrypted file, a cut
// connection resumed at the service's offset, the finish checked by the service's own SHA-256,
// the local file and the history line at each step; the purge and the entries that cannot go.

#include "velmorand/cabinet_faux.hpp"

#include "coeur/construction.hpp"
#include "coeur/noms.hpp"
#include "coffre/ecriture_chiffree.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "velmorand/api.hpp"
#include "velmorand/televersement.hpp"

#include <filesystem>

namespace quorlin::velmorand::essai {
namespace {

using coeur::historique::StatutEnregistrement;
namespace fs = std::filesystem;

struct Televersements : Banc {
    std::vector<std::uint8_t> clair;
    fs::path fichier;

    // A recording of `taille` bytes stored encrypted, queued with the consent given, its
    // history line showing the state the hand-over gives it.
    void enregistrement(std::size_t taille, bool accepte = true, std::int64_t cree_le = 1'700'000'000) {
        clair = commun::crypto::octets_aleatoires(taille);
        fichier = essai.racine / "donnees" / "enregistrements" / "a1.flac.qrp";
        auto ecriture = coffre::fichier_local::EcritureChiffree::ouvrir(fichier, essai.coeur->cle_locale.vue());
        ASSERT_TRUE(ecriture);
        ASSERT_TRUE(ecriture->ajouter(clair));
        ASSERT_TRUE(ecriture->terminer());
        coeur::coeur::Televersement t;
        t.idAppel = "a1";
        t.fichier = fichier.string();
        t.nomFichier = "appel.flac";
        t.taille = taille;
        t.empreinte = api::hacher_sha256_hex(clair);
        t.accepte = accepte;
        t.creeLe = cree_le;
        t.appairage = coeur::noms::empreinte_appairage(*essai.coeur);
        auto ligne = faux::CoeurEssai::ligne_manquee("a1");
        ligne.enregistrement = accepte ? StatutEnregistrement::EnAttente : StatutEnregistrement::Local;
        std::lock_guard verrou(essai.coeur->verrou);
        essai.coeur->etat.televersements = {t};
        essai.coeur->etat.historique = {ligne};
    }
    StatutEnregistrement ligne() {
        return lire([](auto& e) { return e.historique.at(0).enregistrement; });
    }
    std::vector<std::uint64_t> debuts() {
        std::vector<std::uint64_t> d;
        for (const auto& r : service.requetes())
            if (r["methode"] == "PUT") d.push_back(std::stoull(r["requete"].get<std::string>().substr(6)));
        return d;
    }
};

TEST_F(Televersements, CoupeAQuaranteP100PuisReprisALOffsetDuService) {
    appairer();
    service.commander({{"commande", "televersement"}, {"morceauMax", 1000}});  // raised to 64 KiB
    enregistrement(5 * 65'536 + 123);
    const std::uint64_t coupure = clair.size() * 40 / 100;
    service.commander({{"commande", "couper_televersement"}, {"a", coupure}});

    televersement::passe_televersements(essai.coeur);
    EXPECT_EQ(ligne(), StatutEnregistrement::EnAttente);
    const auto apres_coupure = lire([](auto& e) { return e.televersements; });
    ASSERT_EQ(apres_coupure.size(), 1u);
    EXPECT_EQ(apres_coupure[0].tentatives, 1u);
    EXPECT_EQ(apres_coupure[0].idServeur, "t-1");
    EXPECT_TRUE(fs::exists(fichier));
    // Kept across a restart with its retry time.
    auto relu = coeur::construction::creer_coeur(essai.demarrage(), essai.coffre, essai.pont);
    ASSERT_TRUE(relu);
    EXPECT_EQ((*relu)->etat.televersements, apres_coupure);
    (*relu)->taches.arreter();

    avancer(29);
    televersement::passe_televersements(essai.coeur);
    EXPECT_EQ(debuts().size(), 4u);  // not due yet
    avancer(1);
    televersement::passe_televersements(essai.coeur);

    // The cut chunk goes twice (the HTTP client retries a dropped kept connection once), then the
    // next pass starts where the service stopped.
    EXPECT_EQ(debuts(), (std::vector<std::uint64_t>{0, 65'536, 131'072, 131'072, coupure, coupure + 65'536,
                                                     coupure + 131'072, coupure + 196'608}));
    const auto recu = service.cabinet().at("televersements").at("t-1");
    EXPECT_TRUE(recu.at("termine").get<bool>());
    EXPECT_EQ(recu.at("sha256"), api::hacher_sha256_hex(clair));
    EXPECT_EQ(ligne(), StatutEnregistrement::Televerse);
    EXPECT_FALSE(fs::exists(fichier));
    EXPECT_TRUE(lire([](auto& e) { return e.televersements.empty(); }));
}

TEST_F(Televersements, FichierGardeSelonLeServiceEtLeReglage) {
    appairer();
    service.commander({{"commande", "televersement"}, {"terminer", {{"supprimerLocal", false}}}});
    for (const bool supprimer_apres_envoi : {true, false}) {
        SCOPED_TRACE(supprimer_apres_envoi);
        {
            std::lock_guard verrou(essai.coeur->verrou);
            essai.coeur->etat.reglages.supprimerApresEnvoi = supprimer_apres_envoi;
        }
        enregistrement(1000);
        televersement::passe_televersements(essai.coeur);
        EXPECT_EQ(ligne(), StatutEnregistrement::Televerse);
        EXPECT_EQ(fs::exists(fichier), !supprimer_apres_envoi);
        // The second time, the service already holds it: "TERMINE" at the opening.
    }
    EXPECT_EQ(service.cabinet().at("televersements").size(), 1u);
}

TEST_F(Televersements, EnregistrementVideOuvertPuisTermine) {
    appairer();
    enregistrement(0);
    televersement::passe_televersements(essai.coeur);
    EXPECT_TRUE(debuts().empty());
    EXPECT_EQ(ligne(), StatutEnregistrement::Televerse);
}

TEST_F(Televersements, EchecsTemporairesEtDefinitifs) {
    appairer();
    const auto ouverture = std::string(api::CHEMIN_BASE) + "/enregistrements";
    struct Cas {
        int statut;
        bool temporaire;
    };
    for (const auto& c : {Cas{503, true}, Cas{401, true}, Cas{404, false}, Cas{400, false}}) {
        SCOPED_TRACE(c.statut);
        enregistrement(1000);
        service.incident({{"chemin", ouverture}, {"statut", c.statut}});
        televersement::passe_televersements(essai.coeur);
        const auto file = lire([](auto& e) { return e.televersements; });
        ASSERT_EQ(file.size(), 1u);
        EXPECT_EQ(file[0].accepte, c.temporaire);
        EXPECT_EQ(file[0].tentatives, c.temporaire ? 1u : 0u);
        EXPECT_EQ(ligne(), c.temporaire ? StatutEnregistrement::EnAttente : StatutEnregistrement::Local);
        EXPECT_TRUE(fs::exists(fichier));
    }
    EXPECT_EQ((std::vector<std::int64_t>{televersement::delai_reessai(1), televersement::delai_reessai(3),
                                         televersement::delai_reessai(6), televersement::delai_reessai(9)}),
              (std::vector<std::int64_t>{30, 40, 320, 600}));
}

// A recording whose consent was refused leaves the queue 30 days on, with its file, whatever its
// history line showed; the line then no longer offers it.
TEST_F(Televersements, ConsentementRefusePurge) {
    appairer();
    const auto maintenant = coeur::noms::secondes_unix(*essai.coeur);
    for (const bool ligne_presente : {true, false}) {
        SCOPED_TRACE(ligne_presente);
        enregistrement(1000, false, maintenant - televersement::AGE_PURGE_S);
        if (!ligne_presente) {
            std::lock_guard verrou(essai.coeur->verrou);
            essai.coeur->etat.historique.clear();
        }
        televersement::passe_televersements(essai.coeur);
        EXPECT_EQ(lire([](auto& e) { return e.televersements.size(); }), 1u);  // not older than 30 days yet
        avancer(1);
        televersement::passe_televersements(essai.coeur);
        EXPECT_TRUE(lire([](auto& e) { return e.televersements.empty(); }));
        EXPECT_FALSE(fs::exists(fichier));
        if (ligne_presente) {
            EXPECT_EQ(ligne(), StatutEnregistrement::Aucun);
        }
        essai.horloge->definir_horodatage(maintenant * 1000);
    }
    EXPECT_TRUE(debuts().empty());
    EXPECT_EQ(service.requetes().size(), 2u);  // the pairing and its state refresh only
}

// A recording over 60 MiB is never offered to the service: it stays here only.
TEST_F(Televersements, EnregistrementTropGrosGardeIci) {
    appairer();
    enregistrement(televersement::TAILLE_MAX_ENREGISTREMENT + 1);
    televersement::passe_televersements(essai.coeur);
    EXPECT_EQ(service.requetes().size(), 2u);  // the pairing and its state refresh only
    const auto file = lire([](auto& e) { return e.televersements; });
    ASSERT_EQ(file.size(), 1u);
    EXPECT_FALSE(file[0].accepte);
    EXPECT_EQ(ligne(), StatutEnregistrement::Local);
    EXPECT_TRUE(fs::exists(fichier));
}

TEST_F(Televersements, FichierAbsentOuIllisible) {
    appairer();
    for (const bool absent : {true, false}) {
        SCOPED_TRACE(absent);
        enregistrement(1000);
        if (absent) {
            fs::remove(fichier);
        } else {
            std::fstream f(fichier, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(40);
            f.put('\x7f');
        }
        televersement::passe_televersements(essai.coeur);
        EXPECT_TRUE(lire([](auto& e) { return e.televersements.empty(); }));
        // A file gone leaves the line as it was; one that does not decrypt shows the error.
        EXPECT_EQ(ligne(), absent ? StatutEnregistrement::EnAttente : StatutEnregistrement::Erreur);
        EXPECT_EQ(fs::exists(fichier), !absent);
    }
    EXPECT_TRUE(debuts().empty());
}

// A recording queued under an earlier pairing never goes to the new office: it stays here without
// consent, and leaves with its file 30 days after its creation like any such recording.
TEST_F(Televersements, UnAutreAppairageGardeLEnregistrementIci) {
    appairer();
    const auto maintenant = coeur::noms::secondes_unix(*essai.coeur);
    enregistrement(1000, true, maintenant);
    service.code("NEWPA1R2", "poste-9", "autre-clé");
    ASSERT_TRUE(poste::appairer_velmorand(essai.coeur, service.origine(), "NEWPA1R2"));
    televersement::passe_televersements(essai.coeur);
    EXPECT_TRUE(service.cabinet().at("televersements").empty());
    const auto file = lire([](auto& e) { return e.televersements; });
    ASSERT_EQ(file.size(), 1u);
    EXPECT_FALSE(file[0].accepte);
    EXPECT_EQ(ligne(), StatutEnregistrement::Local);
    EXPECT_TRUE(fs::exists(fichier));

    avancer(televersement::AGE_PURGE_S + 1);
    televersement::passe_televersements(essai.coeur);
    EXPECT_TRUE(lire([](auto& e) { return e.televersements.empty(); }));
    EXPECT_FALSE(fs::exists(fichier));
    EXPECT_TRUE(service.cabinet().at("televersements").empty());
}

}  // namespace
}  // namespace quorlin::velmorand::essai
