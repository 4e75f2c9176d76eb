#include "coeur/commandes_appel.hpp"

#include "coeur/appel.hpp"
#include "coeur/numero.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace quorlin::coeur::commandes_appel {
namespace {

using appel::Appel;
using appel::PhaseAppel;
using coeur::EtatCoeur;
using coeur::EtatInscription;
namespace cm = moteur::commandes;

// The engine commands of a list of actions, in order; other kinds are left out.
std::vector<cm::CommandeMoteur> commandes_de(const actions::Actions& actions) {
    std::vector<cm::CommandeMoteur> commandes;
    for (const auto& a : actions)
        if (const auto* m = std::get_if<actions::Moteur>(&a)) commandes.push_back(m->commande);
    return commandes;
}

Appel un_appel(std::string id, PhaseAppel phase, std::optional<std::string> id_moteur, bool fini = false) {
    Appel a;
    a.id = std::move(id);
    a.phase = phase;
    a.idMoteur = std::move(id_moteur);
    if (fini) a.fin = commun::temps::maintenant();
    return a;
}

// A station with its personal account and the office's switchboard registered.
EtatCoeur etat_inscrit() {
    EtatCoeur etat;
    etat.compte_sip_configure = true;
    etat.domaine_sip = "sip.exemple.re";
    etat.standard.configure = true;
    etat.standard.etat = EtatInscription::Inscrit;
    etat.adresse_standard = "sip:p-201@pbx.cabinet.re";
    return etat;
}

standard::modeles::annuaire::LigneSortante ligne(std::string etablissement, bool disponible) {
    standard::modeles::annuaire::LigneSortante l;
    l.etablissement = std::move(etablissement);
    l.disponible = disponible;
    return l;
}

TEST(CommandesAppel, CompositionRefusee) {
    struct Cas {
        std::string_view nom;
        std::function<void(EtatCoeur&)> preparer;
        std::string numero;
        std::optional<std::string> ligne;
        std::string_view attendu;
    };
    const auto switchboard_only = [](EtatCoeur& e) {
        e.compte_sip_configure = false;
        e.domaine_sip.reset();
    };
    const auto avec_annuaire = [](EtatCoeur& e, std::optional<bool> actifs, bool disponible) {
        standard::modeles::annuaire::AnnuairePostes annuaire;
        annuaire.sortie.actifs = actifs;
        annuaire.sortie.lignes.push_back(ligne("agence-1", disponible));
        e.lien.annuaire = annuaire;
    };
    const Cas cas[] = {
        {"no account at all", [&](EtatCoeur& e) { switchboard_only(e); e.standard.configure = false; }, "0612345678",
         std::nullopt, POSTE_NON_RELIE},
        {"outgoing calls not open", [&](EtatCoeur& e) { switchboard_only(e); avec_annuaire(e, false, true); },
         "0612345678", std::nullopt, SORTIES_FERMEES},
        {"line not in service", [&](EtatCoeur& e) { switchboard_only(e); avec_annuaire(e, std::nullopt, false); },
         "0612345678", std::nullopt, LIGNE_HORS_SERVICE},
        {"switchboard not reached, even for an emergency number",
         [&](EtatCoeur& e) { switchboard_only(e); avec_annuaire(e, false, false); e.standard.etat = EtatInscription::Echec; },
         "112", std::nullopt, STANDARD_INJOIGNABLE},
        {"sip: target with a personal account still needs the switchboard",
         [](EtatCoeur& e) { e.standard.etat = EtatInscription::Inscription; }, " sip:101@pbx.cabinet.re", std::nullopt,
         STANDARD_INJOIGNABLE},
        {"line not one of the station's", [&](EtatCoeur& e) { avec_annuaire(e, true, true); }, "0612345678",
         "agence-2", LIGNE_ETRANGERE},
        {"line with a character outside the directory's ids",
         [&](EtatCoeur& e) { avec_annuaire(e, true, true); e.lien.annuaire->sortie.lignes.push_back(ligne("a/b", true)); },
         "0612345678", "a/b", LIGNE_ETRANGERE},
        {"nothing dialable", [](EtatCoeur&) {}, "abc", std::nullopt, numero::NUMERO_INVALIDE},
        {"a header in the address", [](EtatCoeur&) {}, "sip:bob@ailleurs.re?Replaces=x", std::nullopt,
         numero::NUMERO_INVALIDE},
        {"four calls open, whatever their phases",
         [](EtatCoeur& e) {
             e.appels = {un_appel("a", PhaseAppel::Sonne, "1"), un_appel("b", PhaseAppel::Numerotation, std::nullopt),
                         un_appel("c", PhaseAppel::Attente, "3"), un_appel("d", PhaseAppel::Transfert, "4")};
         },
         "0612345678", std::nullopt, QUATRE_APPELS},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto etat = etat_inscrit();
        etat.ligne_appel = "avant";
        c.preparer(etat);
        const auto appels_avant = etat.appels;
        const auto compose = decider_composition(etat, c.numero, c.ligne, commun::temps::maintenant());
        ASSERT_FALSE(compose);
        EXPECT_EQ(compose.erreur(), c.attendu);
        EXPECT_EQ(etat.appels, appels_avant);
        EXPECT_EQ(etat.ligne_appel, "avant");
    }
}

TEST(CommandesAppel, CompositionAcceptee) {
    struct Cas {
        std::string_view nom;
        std::function<void(EtatCoeur&)> preparer;
        std::string numero;
    };
    const Cas cas[] = {
        // A personal account dials plain numbers without asking the switchboard.
        {"personal account, switchboard down", [](EtatCoeur& e) { e.standard.etat = EtatInscription::Echec; },
         "06 12 34 56 78"},
        {"emergency number with outgoing calls closed",
         [](EtatCoeur& e) {
             e.compte_sip_configure = false;
             standard::modeles::annuaire::AnnuairePostes annuaire;
             annuaire.sortie.actifs = false;
             e.lien.annuaire = annuaire;
         },
         "112"},
        {"finished calls do not count",
         [](EtatCoeur& e) {
             for (const char* id : {"a", "b", "c", "d", "e"}) e.appels.push_back(un_appel(id, PhaseAppel::Termine, "9", true));
         },
         "0612345678"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto etat = etat_inscrit();
        c.preparer(etat);
        const auto compose = decider_composition(etat, c.numero, std::nullopt, commun::temps::maintenant());
        ASSERT_TRUE(compose) << compose.erreur();
        const auto& nouvel = etat.appels.back();
        EXPECT_EQ(nouvel.id, compose->id);
        EXPECT_EQ(nouvel.phase, PhaseAppel::Numerotation);
        EXPECT_FALSE(nouvel.idMoteur);
        EXPECT_EQ(commandes_de(compose->actions).size(), 1u);
    }
}

TEST(CommandesAppel, CompositionMetEnAttenteEtNumeroteLePoste) {
    auto etat = etat_inscrit();
    etat.libelle_par_poste["201"] = "Accueil";
    etat.appels = {un_appel("a", PhaseAppel::EnCours, "m1"), un_appel("b", PhaseAppel::EnCours, std::nullopt),
                   un_appel("c", PhaseAppel::Attente, "m3"), un_appel("d", PhaseAppel::EnCours, "m4", true)};
    const auto compose = decider_composition(etat, "  201 ", std::nullopt, commun::temps::maintenant());
    ASSERT_TRUE(compose) << compose.erreur();
    // Only the established calls the engine knows go on hold, in list order, before the dial.
    const auto commandes = commandes_de(compose->actions);
    ASSERT_EQ(commandes.size(), 2u);
    EXPECT_EQ(std::get<cm::MettreEnAttente>(commandes[0]).idMoteur, "m1");
    EXPECT_EQ(std::get<cm::Numeroter>(commandes[1]).cible.substr(0, 22), "sip:201@pbx.cabinet.re");
    EXPECT_EQ(etat.appels[0].phase, PhaseAppel::Attente);
    EXPECT_EQ(etat.appels[1].phase, PhaseAppel::EnCours);
    const auto& nouvel = etat.appels.back();
    EXPECT_EQ(nouvel.numero, "201");
    EXPECT_EQ(nouvel.sens, appel::SensAppel::Sortant);
}

TEST(CommandesAppel, TerminerAppel) {
    std::vector<Appel> appels{un_appel("sonne", PhaseAppel::Sonne, "m1"), un_appel("cours", PhaseAppel::EnCours, "m2"),
                              un_appel("compose", PhaseAppel::Numerotation, std::nullopt),
                              un_appel("fini", PhaseAppel::Termine, "m4", true)};

    auto refus = terminer_appel(appels, "sonne");
    ASSERT_TRUE(refus);
    EXPECT_EQ(std::get<cm::RefuserOccupe>(commandes_de(*refus).at(0)).idMoteur, "m1");
    EXPECT_TRUE(appels[0].refuse);

    auto raccroche = terminer_appel(appels, "cours");
    ASSERT_TRUE(raccroche);
    EXPECT_EQ(std::get<cm::RaccrocherAppel>(commandes_de(*raccroche).at(0)).idMoteur, "m2");
    EXPECT_FALSE(appels[1].refuse);

    auto sans_id = terminer_appel(appels, "compose");
    ASSERT_TRUE(sans_id);
    EXPECT_TRUE(sans_id->empty());
    EXPECT_TRUE(appels[2].raccrocherDesId);

    for (const char* id : {"fini", "jamais-vu"}) {
        auto termine = terminer_appel(appels, id);
        ASSERT_FALSE(termine);
        EXPECT_EQ(termine.erreur(), APPEL_TERMINE);
    }
}

TEST(CommandesAppel, Decrochage) {
    std::vector<Appel> appels{un_appel("cours", PhaseAppel::EnCours, "m1"), un_appel("sonne", PhaseAppel::Sonne, "m2"),
                              un_appel("nouveau", PhaseAppel::Sonne, std::nullopt)};
    auto decroche = decider_decrochage(appels, "sonne");
    ASSERT_TRUE(decroche);
    const auto commandes = commandes_de(*decroche);
    ASSERT_EQ(commandes.size(), 2u);
    EXPECT_EQ(std::get<cm::MettreEnAttente>(commandes[0]).idMoteur, "m1");
    EXPECT_EQ(std::get<cm::Accepter>(commandes[1]).idMoteur, "m2");
    EXPECT_EQ(appels[0].phase, PhaseAppel::Attente);
    EXPECT_TRUE(appels[1].decrochageDemande);

    // A call that no longer rings: nothing to do, and no error.
    appels[1].phase = PhaseAppel::EnCours;
    auto encore = decider_decrochage(appels, "sonne");
    ASSERT_TRUE(encore);
    EXPECT_TRUE(encore->empty());

    auto inconnu = decider_decrochage(appels, "nouveau");
    ASSERT_FALSE(inconnu);
    EXPECT_EQ(inconnu.erreur(), APPEL_INCONNU_MOTEUR);
}

TEST(CommandesAppel, MicroTenuParUneVisio) {
    struct Cas {
        ActionMicro action;
        bool urgence;
        std::optional<std::string_view> refus;
    };
    const Cas cas[] = {
        {ActionMicro::Repondre, true, "Une visio est ouverte et tient le micro : quittez la visio pour répondre."},
        {ActionMicro::Appeler, true, std::nullopt},
        {ActionMicro::Appeler, false, "Une visio est ouverte et tient le micro : quittez la visio pour appeler."},
        {ActionMicro::Reprendre, true, std::nullopt},
        {ActionMicro::Reprendre, false,
         "Une visio est ouverte et tient le micro : quittez la visio pour reprendre l'appel."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(static_cast<int>(c.action) * 2 + c.urgence);
        EXPECT_TRUE(verifier_micro_libre(false, c.action, c.urgence));
        const auto verifie = verifier_micro_libre(true, c.action, c.urgence);
        EXPECT_EQ(verifie ? std::nullopt : std::optional<std::string_view>(verifie.erreur()), c.refus);
    }
}

TEST(CommandesAppel, LiberationDuMicro) {
    coeur::Coeur coeur;
    coeur.micro_visio.valeur = {.salle = 7, .actif = true};
    liberer_micro_visio(coeur, 6);
    EXPECT_TRUE(micro_pris_par_visio(coeur));
    liberer_micro_visio(coeur, 7);
    EXPECT_FALSE(micro_pris_par_visio(coeur));
    coeur.micro_visio.valeur.actif = true;
    liberer_micro_visio(coeur, std::nullopt);
    EXPECT_FALSE(micro_pris_par_visio(coeur));
}

}  // namespace
}  // namespace quorlin::coeur::commandes_appel
