#include "coeur/ne_pas_deranger.hpp"

#include "coeur/banc_moteur.hpp"
#include "coffre/reglages.hpp"
#include "commun/journaliseur.hpp"
#include "faux/attente.hpp"
#include "faux/erreur_standard.hpp"
#include "faux/horloge_faux.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::ne_pas_deranger {
namespace {

using namespace std::chrono_literals;
using essai::BancMoteur;
using commun::temps::Instant;

constexpr std::int64_t DEBUT_MS = 1'765'000'000'000;
const Instant DEBUT{std::chrono::milliseconds(DEBUT_MS)};

// A core that has not started its engine, on a clock the test moves.
struct Banc : BancMoteur {
    faux::HorlogeFaux* horloge;
    Banc(bool personnel = true, bool standard = false) : BancMoteur(personnel, standard, "") {
        auto h = std::make_unique<faux::HorlogeFaux>(0, DEBUT_MS);
        horloge = h.get();
        coeur->horloge = std::move(h);
    }
    std::optional<Instant> fin() { return lire([](auto& e) { return e.reglages.nePasDerangerJusqua; }); }
    bool actif() { return lire([](auto& e) { return e.ne_pas_deranger && e.reglages.nePasDeranger; }); }
    coffre::reglages::Reglages fichier() {
        return *coffre::reglages::lire_reglages(moteur::essai::lire_texte(dossier / "reglages.json"));
    }
};

TEST(NePasDeranger, DureeDeLaPause) {
    struct Cas {
        bool actif;
        std::optional<std::uint32_t> minutes;
        std::optional<std::chrono::minutes> duree;
    };
    const Cas cas[] = {
        {true, std::nullopt, 30min}, {true, 60, 60min},  {true, 0, std::nullopt},
        {true, 10'000, 720min},      {false, 60, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::to_string(c.actif) + " " + std::to_string(c.minutes.value_or(999)));
        Banc banc;
        (void)regler_ne_pas_deranger(*banc.coeur, c.actif, c.minutes);
        EXPECT_EQ(banc.actif(), c.actif);
        const std::optional<Instant> attendue = c.duree ? std::optional<Instant>(DEBUT + *c.duree) : std::nullopt;
        EXPECT_EQ(banc.fin(), attendue);
        EXPECT_EQ(banc.fichier().nePasDeranger, c.actif);
        EXPECT_EQ(banc.fichier().nePasDerangerJusqua, attendue);
        EXPECT_EQ(banc.pont->etats().size(), 1u);
        EXPECT_EQ(banc.pont->etats().back().at("ne_pas_deranger"), c.actif);
    }
}

TEST(NePasDeranger, FinDeLaPause) {
    commun::journaliseur::installer_journaliseur();
    Banc banc;
    (void)regler_ne_pas_deranger(*banc.coeur, true, 30);
    banc.horloge->avancer(30 * 60'000 - 1);
    EXPECT_FALSE(terminer_pause_echue(*banc.coeur));
    EXPECT_TRUE(banc.actif());

    banc.horloge->avancer(1);   // the end itself counts as reached
    std::string journal;
    {
        faux::ErreurStandardCapturee capture;
        EXPECT_TRUE(terminer_pause_echue(*banc.coeur));
        journal = capture.contenu();
    }
    EXPECT_EQ(journal, "[quorlin] INFO ne pas déranger : fin de la pause\n");
    EXPECT_FALSE(banc.actif());
    EXPECT_FALSE(banc.fin());
    EXPECT_FALSE(banc.fichier().nePasDeranger);
    EXPECT_FALSE(terminer_pause_echue(*banc.coeur));

    // A pause without end is never ended.
    (void)regler_ne_pas_deranger(*banc.coeur, true, 0);
    banc.horloge->avancer(1'000LL * 3600 * 24 * 30);
    EXPECT_FALSE(terminer_pause_echue(*banc.coeur));
    EXPECT_TRUE(banc.actif());
}

TEST(NePasDeranger, ReglagesImpossiblesAEcrire) {
    Banc banc;
    std::filesystem::create_directories(banc.dossier / "reglages.json");   // a rename cannot replace it
    (void)regler_ne_pas_deranger(*banc.coeur, true, std::nullopt);
    EXPECT_TRUE(banc.actif());
    EXPECT_EQ(banc.fin(), DEBUT + 30min);
    EXPECT_EQ(banc.pont->etats().back().at("ne_pas_deranger"), true);
}

TEST(NePasDeranger, CommandeAuMoteur) {
    struct Cas {
        bool personnel;
        std::size_t commandes;
    };
    for (const auto& c : {Cas{true, 2}, Cas{false, 0}}) {
        SCOPED_TRACE(c.personnel ? "compte SIP" : "standard seul");
        BancMoteur banc(c.personnel, true, "");
        superviseur::lancer_superviseur(banc.coeur);
        ASSERT_TRUE(banc.attendre([](auto& e) { return e.standard.etat == coeur::EtatInscription::Inscription; }));
        (void)regler_ne_pas_deranger(*banc.coeur, true, std::nullopt);
        (void)regler_ne_pas_deranger(*banc.coeur, false, std::nullopt);
        // A marker command after them: once it is in, anything sent before it is too.
        auto pilote = banc.lire([](auto& e) { return *e.moteur; });
        ASSERT_TRUE(pilote->envoyer_commande(moteur::commandes::RetirerTousComptes{}).attendre_pour(essais::ATTENTE_MAX));
        std::vector<std::string> dnd;
        for (const auto& l : banc.journal_faux())
            if (l.find(" dnd ") != std::string::npos) dnd.push_back(l.substr(l.find(" dnd ")));
        if (c.commandes == 0) {
            EXPECT_TRUE(dnd.empty());
        } else {
            EXPECT_EQ(dnd, (std::vector<std::string>{" dnd yes en_attente=0", " dnd no en_attente=0"}));
        }
    }
}

}  // namespace
}  // namespace quorlin::coeur::ne_pas_deranger
