#include "coeur/veille.hpp"

#include "coeur/banc_moteur.hpp"
#include "coeur/evenements.hpp"
#include "faux/horloge_faux.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace quorlin::coeur::veille {
namespace {

using namespace std::chrono_literals;
namespace p = moteur::protocole;
namespace c = moteur::commandes;

const std::string ADRESSE_STANDARD = "sip:p-201@127.0.0.1:5070;transport=tcp";

// An engine handle whose platform operations answer as the test says (by default the fixed
// answers of this platform) and which records what it is asked; commands are answered ok at once.
struct PlateformeEssai final : moteur::pilote::PiloteMoteur {
    std::mutex verrou;
    std::vector<c::CommandeMoteur> commandes;
    std::vector<std::string> appels;  // the platform operations called, with their address
    bool changement = true;
    bool pendant_sonnerie = false;
    bool sonde_acceptee = false;
    std::uint8_t etat_sonde = 0;
    bool connexions_neuves = false;

    c::ReponseMoteur envoyer_commande(c::CommandeMoteur commande) override {
        {
            std::lock_guard garde(verrou);
            commandes.push_back(std::move(commande));
        }
        auto [envoi, attente] = commun::taches::une_fois<moteur::connexion::ResultatMoteur>();
        envoi.envoyer(std::string());
        return std::move(attente);
    }
    void arreter_moteur() override {}
    void arreter_moteur_et_attendre(std::chrono::milliseconds) override {}

    bool reseau_change(const std::optional<std::string>& a) override { return noter("reseau_change", a, changement); }
    bool reinscrire_pendant_sonnerie(const std::optional<std::string>& a) override {
        return noter("pendant_sonnerie", a, pendant_sonnerie);
    }
    bool sonder_flux_sip(const std::string& compte, const std::string& adresse) override {
        return noter("sonder " + compte, adresse, sonde_acceptee);
    }
    std::uint8_t etat_sonde_flux() override {
        std::lock_guard garde(verrou);
        return etat_sonde;
    }
    bool reinscrire_connexions_neuves(const std::optional<std::string>& a) override {
        return noter("connexions_neuves", a, connexions_neuves);
    }

    std::vector<std::string> lire_appels() {
        std::lock_guard garde(verrou);
        return appels;
    }
    std::vector<c::CommandeMoteur> lire_commandes() {
        std::lock_guard garde(verrou);
        return commandes;
    }

private:
    bool noter(const std::string& nom, const std::optional<std::string>& adresse, bool reponse) {
        std::lock_guard garde(verrou);
        appels.push_back(nom + " " + adresse.value_or("-"));
        return reponse;
    }
};

// A bridge whose fall-back network answers as the test says.
struct PontReseau final : faux::PontEnregistreur {
    std::mutex verrou;
    std::optional<std::string> secours;
    bool passe = true;
    int liberations = 0;
    std::function<void()> pendant_demande;

    std::optional<std::string> obtenir_reseau_secours() override {
        if (pendant_demande) pendant_demande();
        std::lock_guard garde(verrou);
        return secours;
    }
    void liberer_reseau_secours() override {
        std::lock_guard garde(verrou);
        ++liberations;
    }
    bool reseau_par_defaut_passe(std::string_view) override {
        std::lock_guard garde(verrou);
        return passe;
    }
    int lire_liberations() {
        std::lock_guard garde(verrou);
        return liberations;
    }
};

// A core with a switchboard account registered on the test's engine handle, on a clock the
// test drives; no engine process runs.
struct Banc : essai::BancMoteur {
    std::shared_ptr<PlateformeEssai> plateforme = std::make_shared<PlateformeEssai>();
    faux::HorlogeFaux* horloge = nullptr;

    Banc() : BancMoteur(false, true, "") {
        auto h = std::make_unique<faux::HorlogeFaux>(1'000'000);
        horloge = h.get();
        coeur->horloge = std::move(h);
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        etat.moteur = plateforme;
        etat.standard.configure = true;
        etat.standard.etat = coeur::EtatInscription::Inscrit;
        etat.adresse_standard = ADRESSE_STANDARD;
        etat.aor_standard = essai::AOR_STANDARD;
    }
    void evenement(p::EvenementMoteur e) { evenements::traiter_evenement_moteur(coeur, std::move(e)); }
    // An incoming call through the switchboard, still ringing.
    void sonnerie(const std::string& id) {
        evenement(p::AppelEntrantSurCompte{id, "sip:0692000001@127.0.0.1", std::nullopt, ADRESSE_STANDARD});
    }
    // One housekeeping probe pass, `ms` after the previous one.
    void tic(std::uint64_t ms = 0) {
        horloge->avancer(ms);
        passe_sonde_flux(coeur);
    }
    coeur::EtatVeille veille() {
        return lire([](const auto& e) { return e.veille; });
    }
};

TEST(Veille, SondeMarqueeUneFoisStandardEveille) {
    coeur::EtatCoeur etat;
    EXPECT_FALSE(marquer_sonde_flux(etat, 10));  // no switchboard account
    etat.standard.configure = true;
    EXPECT_TRUE(marquer_sonde_flux(etat, 10));
    EXPECT_FALSE(marquer_sonde_flux(etat, 20));
    EXPECT_EQ(etat.veille.sonde_flux_depuis, 10u);
    coeur::EtatCoeur en_veille;
    en_veille.standard.configure = true;
    en_veille.veille.en_veille = true;
    EXPECT_FALSE(marquer_sonde_flux(en_veille, 10));
}

TEST(Veille, Conditions) {
    coeur::EtatVeille veille;
    veille.veille_permise = true;
    veille.veille_armee = true;
    EXPECT_TRUE(conditions_veille(veille, true, false, 1000));
    EXPECT_FALSE(conditions_veille(veille, true, true, 1000));
    EXPECT_FALSE(conditions_veille(veille, false, false, 1000));
    veille.repos_depuis = 100'000;
    EXPECT_FALSE(conditions_veille(veille, true, false, 130'000));
    EXPECT_TRUE(conditions_veille(veille, true, false, 145'000));
    // Nothing on this platform allows it: the flags stay as built.
    EXPECT_FALSE(conditions_veille(coeur::EtatVeille{}, true, false, 1'000'000));
}

TEST(Veille, FermetureAvantSonnerieMarqueLaSonde) {
    // Only a close with a reason, other than a replaced ring, of a call this core never saw.
    struct Cas {
        std::optional<std::string> raison;
        bool connu;
        bool marque;
    };
    const Cas cas[] = {
        {"Request Terminated", false, true},
        {"Replaced", false, false},
        {std::nullopt, false, false},
        {"Request Terminated", true, false},
    };
    for (const auto& x : cas) {
        SCOPED_TRACE(x.raison.value_or("-") + (x.connu ? " connu" : ""));
        Banc banc;
        if (x.connu) banc.sonnerie("s1");
        banc.evenement(p::AppelClos{"s1", x.raison});
        EXPECT_EQ(banc.veille().sonde_flux_depuis.has_value(), x.marque);
    }
}

TEST(Veille, ChangementDeReseauRefuseResteEnAttente) {
    // The engine cannot redo its connections now: the change stays pending and is retried after
    // every following engine event, until it goes through with the new local address.
    Banc banc;
    banc.plateforme->changement = false;
    banc.lire([](auto& e) {
        e.veille.reseau_change_en_attente = true;
        return 0;
    });
    banc.evenement(p::AppelClos{"x1", std::nullopt});
    banc.evenement(p::AppelClos{"x2", std::nullopt});
    EXPECT_EQ(banc.plateforme->lire_appels(), (std::vector<std::string>{"reseau_change -", "reseau_change -"}));
    EXPECT_TRUE(banc.veille().reseau_change_en_attente);

    banc.plateforme->changement = true;
    banc.lire([](auto& e) {
        e.veille.adresse_reseau = "10.0.0.7";
        return 0;
    });
    banc.evenement(p::AppelClos{"x3", std::nullopt});
    banc.evenement(p::AppelClos{"x4", std::nullopt});
    EXPECT_EQ(banc.plateforme->lire_appels().back(), "reseau_change 10.0.0.7");
    EXPECT_EQ(banc.plateforme->lire_appels().size(), 3u);
    const auto v = banc.veille();
    EXPECT_FALSE(v.reseau_change_en_attente);
    EXPECT_EQ(v.adresse_reseau_traitee, std::optional<std::string>("10.0.0.7"));
}

TEST(Veille, ChangementDeReseauPendantUneSonnerie) {
    coeur::EtatCoeur etat;
    etat.moteur = std::make_shared<PlateformeEssai>();
    auto& sonne = appel::creer_appel(etat, false, "sip:1@x", std::nullopt, std::nullopt, commun::temps::maintenant());
    sonne.idMoteur = "s1";
    etat.veille.reseau_change_en_attente = true;

    // While a call rings the connections are redone without dropping it, once per address.
    auto premier = decider_changement_reseau(etat, commun::temps::maintenant());
    ASSERT_TRUE(premier);
    EXPECT_TRUE(premier->pendant_sonnerie);
    EXPECT_TRUE(etat.veille.reseau_change_en_attente);
    EXPECT_TRUE(etat.veille.reinscription_pendant_sonnerie);
    EXPECT_FALSE(decider_changement_reseau(etat, commun::temps::maintenant()));
    etat.veille.adresse_reseau = "10.0.0.8";
    const auto nouveau = decider_changement_reseau(etat, commun::temps::maintenant());
    ASSERT_TRUE(nouveau);
    EXPECT_EQ(nouveau->adresse, std::optional<std::string>("10.0.0.8"));

    // Once nothing rings the whole change is done and no longer pending.
    etat.appels.front().phase = appel::PhaseAppel::EnCours;
    const auto apres = decider_changement_reseau(etat, commun::temps::maintenant());
    ASSERT_TRUE(apres);
    EXPECT_FALSE(apres->pendant_sonnerie);
    EXPECT_FALSE(etat.veille.reseau_change_en_attente);
    EXPECT_FALSE(etat.veille.reinscription_pendant_sonnerie);

    etat.veille.reseau_change_en_attente = true;
    etat.veille.reseau_change_suspendu = true;
    EXPECT_FALSE(decider_changement_reseau(etat, commun::temps::maintenant()));
}

TEST(Veille, DecisionDeVeille) {
    struct Cas {
        std::string nom;
        std::optional<std::uint64_t> repos_age;
        bool moteur, appel, sans_reseau;
        std::optional<std::chrono::milliseconds> replanifier;
        bool entrer;
    };
    const Cas cas[] = {
        {"repos de 30 s", 30'000, true, false, false, 15'500ms, false},
        {"repos écoulé", 50'000, true, false, false, std::nullopt, true},
        {"sans repos", std::nullopt, true, false, false, std::nullopt, true},
        {"sans moteur", std::nullopt, false, false, false, std::nullopt, false},
        {"appel en cours", 30'000, true, true, false, std::nullopt, false},
        {"sans réseau", 50'000, true, false, true, std::nullopt, false},
    };
    const std::uint64_t maintenant = 500'000;
    for (const auto& x : cas) {
        SCOPED_TRACE(x.nom);
        coeur::EtatCoeur etat;
        etat.standard.configure = true;
        etat.standard.etat = coeur::EtatInscription::Inscrit;
        etat.adresse_standard = ADRESSE_STANDARD;
        if (x.moteur) etat.moteur = std::make_shared<PlateformeEssai>();
        etat.veille.veille_permise = etat.veille.veille_armee = true;
        etat.veille.sans_reseau = x.sans_reseau;
        if (x.repos_age) etat.veille.repos_depuis = maintenant - *x.repos_age;
        if (x.appel) appel::creer_appel(etat, true, "sip:1@x", std::nullopt, std::nullopt, commun::temps::maintenant());
        const auto decision = decider_veille(etat, maintenant, commun::temps::maintenant());
        const auto* r = std::get_if<Replanifier>(&decision);
        EXPECT_EQ(r ? std::optional(r->attente) : std::nullopt, x.replanifier);
        EXPECT_EQ(std::holds_alternative<Entrer>(decision), x.entrer);
        EXPECT_EQ(etat.veille.en_veille, x.entrer);
        if (x.entrer) {
            EXPECT_EQ(std::get<Entrer>(decision).adresse, ADRESSE_STANDARD);
            EXPECT_EQ(etat.standard.etat, coeur::EtatInscription::Inscription);
            EXPECT_EQ(etat.standard.detail, std::optional<std::string>(TEXTE_EN_VEILLE));
        } else {
            EXPECT_EQ(etat.standard.etat, coeur::EtatInscription::Inscrit);
        }
    }
}

TEST(Veille, EnVeilleLeCompteEstRetireEtSesInscriptionsIgnorees) {
    Banc banc;
    banc.lire([](auto& e) {
        e.veille.veille_permise = e.veille.veille_armee = true;
        return 0;
    });
    entrer_en_veille(banc.coeur);
    ASSERT_TRUE(moteur::essai::attendre_que([&] { return !banc.plateforme->lire_commandes().empty(); }));
    const auto commandes = banc.plateforme->lire_commandes();
    ASSERT_EQ(commandes.size(), 1u);
    const auto* retrait = std::get_if<c::RetirerCompte>(&commandes.front());
    ASSERT_NE(retrait, nullptr);
    EXPECT_EQ(retrait->compte, ADRESSE_STANDARD);
    EXPECT_TRUE(banc.attendre_publie("standard", "inscription"));
    EXPECT_EQ(banc.suite_publiee("standard", "detail").back(), TEXTE_EN_VEILLE);

    // The engine still reports on the removed account: standby keeps the block as it is.
    banc.evenement(p::InscriptionCompte{false, false, "408 Request Timeout", ADRESSE_STANDARD});
    EXPECT_EQ(banc.lire([](const auto& e) { return e.standard.detail; }), std::optional<std::string>(TEXTE_EN_VEILLE));
}

TEST(Veille, AppelPousseChoisi) {
    const std::uint64_t maintenant = 100'000;
    const auto date = commun::temps::maintenant();
    const auto etat_avec = [&](bool sonnerie) {
        coeur::EtatCoeur etat;
        for (const auto* id : {"s1", "s2"}) {
            auto& a = appel::creer_appel(etat, false, "sip:1@x", std::nullopt, std::nullopt, date);
            a.idMoteur = id;
            a.viaStandard = true;
            if (!sonnerie) a.phase = appel::PhaseAppel::EnCours;
        }
        return etat;
    };
    {
        // Answer chosen and still valid: the last ringing switchboard call, and the choice is used up.
        auto etat = etat_avec(true);
        etat.veille.decrocher_pousse_jusqua = maintenant + 1;
        etat.veille.refuser_pousse_jusqua = maintenant + 1;
        const auto choix = choisir_appel_pousse(etat, maintenant, date);
        ASSERT_TRUE(choix);
        EXPECT_EQ(choix->id, etat.appels.back().id);
        EXPECT_TRUE(choix->decrocher);
        EXPECT_FALSE(etat.veille.decrocher_pousse_jusqua || etat.veille.refuser_pousse_jusqua);
    }
    {
        // Refusal only, and the answer's deadline passed.
        auto etat = etat_avec(true);
        etat.veille.decrocher_pousse_jusqua = maintenant;
        etat.veille.refuser_pousse_jusqua = maintenant + 1;
        const auto choix = choisir_appel_pousse(etat, maintenant, date);
        ASSERT_TRUE(choix);
        EXPECT_FALSE(choix->decrocher);
    }
    {
        // Nothing rings yet: the choice waits for a later ring.
        auto etat = etat_avec(false);
        etat.veille.decrocher_pousse_jusqua = maintenant + 1;
        EXPECT_FALSE(choisir_appel_pousse(etat, maintenant, date));
        EXPECT_TRUE(etat.veille.decrocher_pousse_jusqua);
    }
    {
        // Both deadlines passed: forgotten.
        auto etat = etat_avec(true);
        etat.veille.decrocher_pousse_jusqua = maintenant;
        etat.veille.refuser_pousse_jusqua = maintenant - 1;
        EXPECT_FALSE(choisir_appel_pousse(etat, maintenant, date));
        EXPECT_FALSE(etat.veille.decrocher_pousse_jusqua || etat.veille.refuser_pousse_jusqua);
    }
}

TEST(Veille, AppelPousseRefuseALaSonnerie) {
    // The refusal chosen from the notification is carried out as soon as the call rings here.
    Banc banc;
    banc.lire([&](auto& e) {
        e.veille.refuser_pousse_jusqua = *banc.horloge->instant_ms() + 10'000;
        return 0;
    });
    banc.sonnerie("s1");
    ASSERT_TRUE(moteur::essai::attendre_que([&] {
        for (const auto& commande : banc.plateforme->lire_commandes())
            if (const auto* r = std::get_if<c::RefuserOccupe>(&commande); r && r->idMoteur == "s1") return true;
        return false;
    }));
    EXPECT_TRUE(banc.lire([](const auto& e) { return e.appels.front().refuse; }));
}

TEST(Veille, ReseauDeSecoursRendu) {
    // The question is asked every 4 s, then every 20 s from the 15th no; a yes gives the network back.
    Banc banc;
    auto pont = std::make_shared<PontReseau>();
    banc.coeur->pont = pont;
    pont->passe = false;
    banc.lire([](auto& e) {
        e.veille.reseau_secours_tenu = e.veille.liberation_secours_en_cours = true;
        return 0;
    });
    unsigned essais = 0;
    for (unsigned n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(passe_reseau_par_defaut(*banc.coeur, "127.0.0.1:5070", essais), n < 15 ? 4000ms : 20000ms);
    }
    pont->passe = true;
    EXPECT_FALSE(passe_reseau_par_defaut(*banc.coeur, "127.0.0.1:5070", essais));
    EXPECT_EQ(pont->lire_liberations(), 1);
    auto v = banc.veille();
    EXPECT_FALSE(v.reseau_secours_tenu || v.liberation_secours_en_cours);

    // A call started meanwhile: the network is kept, and the release starts over once it is over.
    banc.sonnerie("s1");
    banc.lire([](auto& e) {
        e.veille.reseau_secours_tenu = e.veille.liberation_secours_en_cours = true;
        return 0;
    });
    EXPECT_FALSE(passe_reseau_par_defaut(*banc.coeur, "127.0.0.1:5070", essais));
    v = banc.veille();
    EXPECT_TRUE(v.reseau_secours_tenu);
    EXPECT_FALSE(v.liberation_secours_en_cours);
    EXPECT_EQ(pont->lire_liberations(), 1);
}

TEST(Veille, ReseauDeSecoursDemande) {
    // The probe found the flow silent: fresh connections on the fall-back network when one comes
    // (and it is given back once the default network passes again), else on the current one.
    struct Cas {
        std::string nom;
        std::optional<std::string> secours;
        bool defait;
        std::string adresse_utilisee;
        bool rendu;
    };
    const Cas cas[] = {
        {"aucun secours", std::nullopt, false, "10.0.0.1", false},
        {"secours obtenu", "10.0.0.9", false, "10.0.0.9", true},
        {"secours défait pendant la demande", "10.0.0.9", true, "10.0.0.1", false},
    };
    for (const auto& x : cas) {
        SCOPED_TRACE(x.nom);
        Banc banc;
        auto pont = std::make_shared<PontReseau>();
        pont->secours = x.secours;
        auto* coeur = banc.coeur.get();
        if (x.defait)
            pont->pendant_demande = [coeur] {
                std::lock_guard verrou(coeur->verrou);
                coeur->etat.veille.secours_defait_pendant_demande = true;
            };
        banc.coeur->pont = pont;
        banc.plateforme->connexions_neuves = true;
        banc.lire([](auto& e) {
            e.veille.sonde_lancee_le = 5;
            return 0;
        });
        chercher_reseau_secours(banc.coeur, "10.0.0.1", banc.plateforme, "au repos");
        EXPECT_EQ(banc.plateforme->lire_appels(), (std::vector<std::string>{"connexions_neuves " + x.adresse_utilisee}));
        auto v = banc.veille();
        EXPECT_EQ(v.adresse_reseau_traitee, std::optional<std::string>(x.adresse_utilisee));
        EXPECT_FALSE(v.demande_secours_en_cours || v.secours_defait_pendant_demande || v.sonde_lancee_le);
        if (x.rendu) {
            EXPECT_EQ(v.adresse_reseau, x.secours);
            EXPECT_TRUE(moteur::essai::attendre_que([&] { return pont->lire_liberations() == 1; }));
            EXPECT_TRUE(banc.attendre([](const auto& e) {
                return !e.veille.reseau_secours_tenu && !e.veille.liberation_secours_en_cours;
            }));
        } else {
            // Nothing held, so no release was started.
            EXPECT_FALSE(v.reseau_secours_tenu || v.liberation_secours_en_cours);
            EXPECT_EQ(pont->lire_liberations(), 0);
        }
    }
}

TEST(Veille, SondeDuFluxAuRepos) {
    // This platform's engine refuses every probe: one is tried after 30 s of quiet, then every 30 s,
    // and nothing else follows.
    Banc banc;
    banc.plateforme->sonde_acceptee = false;
    const auto essais = [&] { return banc.plateforme->lire_appels().size(); };
    banc.tic();
    EXPECT_TRUE(banc.veille().inactif_depuis);
    banc.tic(29'999);
    EXPECT_EQ(essais(), 0u);
    banc.tic(1);
    EXPECT_EQ(banc.plateforme->lire_appels(),
              (std::vector<std::string>{"sonder sip:p-201@127.0.0.1:5070 " + ADRESSE_STANDARD}));
    EXPECT_FALSE(banc.veille().sonde_lancee_le);
    banc.tic(1'000);
    EXPECT_EQ(essais(), 1u);

    // While a switchboard call rings, a probe is tried at every tick.
    banc.sonnerie("s1");
    banc.tic();
    banc.tic();
    EXPECT_EQ(essais(), 3u);
}

TEST(Veille, SondeSansReponseDemandeDesConnexionsNeuves) {
    // An engine that probes: a probe left unanswered asks for fresh connections once per quiet
    // stretch.
    Banc banc;
    banc.plateforme->sonde_acceptee = true;
    banc.plateforme->etat_sonde = 0;
    const auto neuves = [&] {
        const auto a = banc.plateforme->lire_appels();
        return std::count_if(a.begin(), a.end(), [](const auto& x) { return x.starts_with("connexions_neuves"); });
    };
    banc.tic();
    banc.tic(30'000);
    EXPECT_TRUE(banc.veille().sonde_lancee_le);
    banc.tic(1'000);
    ASSERT_TRUE(moteur::essai::attendre_que([&] { return neuves() == 1; }));
    ASSERT_TRUE(banc.attendre([](const auto& e) { return !e.veille.sonde_lancee_le; }));
    EXPECT_TRUE(banc.veille().sonde_repos_faite);

    // The next unanswered probe of the same quiet stretch gives up.
    banc.tic(30'000);
    banc.tic(3'000);
    EXPECT_FALSE(banc.veille().sonde_lancee_le);
    EXPECT_EQ(neuves(), 1);

    // An answered probe ends the stretch's mark.
    banc.plateforme->etat_sonde = 2;
    banc.tic(30'000);
    banc.tic(1'000);
    EXPECT_FALSE(banc.veille().sonde_repos_faite);
    EXPECT_EQ(neuves(), 1);
}

}  // namespace
}  // namespace quorlin::coeur::veille
