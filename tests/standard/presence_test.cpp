/*
 * Checks how a station reads the office's presence feed and pushes its own status, with a fake
 * switchboard and a clock the tests move by hand. The tests publish a feed, call the presence
 * functions, then compare the requests the switchboard recorded with the state in memory and on
 * disk. A status the user applies is pushed before the call returns, whereas the periodic step
 * pushes in the background and has to be waited for. Occupant tokens live in a table shared by the
 * process, so the bench clears its own before and after.
 */
#include "standard/presence.hpp"

#include "coeur/poste.hpp"
#include "coffre/comptes.hpp"
#include "commun/temps.hpp"
#include "faux/attente.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "poste_essai.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <tuple>
#include <iterator>
#include <thread>
#include <unordered_map>

namespace quorlin::standard::presence {
namespace {

using namespace std::chrono_literals;
using Json = faux::Standard::Json;

const auto& COMPTE = essais::COMPTE_POSTE;
// The test clock's wall time: 2023-11-14T22:13:20Z.
constexpr std::int64_t SECONDES = 1'700'000'000;

// Gives the time that many seconds from the clock's start, negative for the past. The result does
// not move when a test advances the clock.
std::string dans(std::int64_t secondes, std::string_view decalage = "Z") {
    auto texte = commun::temps::rfc3339_utc(commun::temps::Instant{std::chrono::seconds(SECONDES + secondes)});
    // The offset passed must be "+02:00", since the shift of 7200 s is fixed. For example
    // dans(3600, "+02:00") moves 23:13:20Z to 01:13:20 the next day and swaps the final Z for the
    // offset: 2023-11-15T01:13:20+02:00.
    if (decalage != "Z") {
        // The same instant written with a +02:00 offset.
        texte = commun::temps::rfc3339_utc(commun::temps::Instant{std::chrono::seconds(SECONDES + secondes + 7200)});
        texte.replace(texte.size() - 1, 1, decalage);
    }
    return texte;
}

struct BancPresence : faux::CoeurEssai {
    faux::Standard standard;
    BancPresence() : faux::CoeurEssai(SECONDES) {
        essais::joindre_standard(standard);
        (void)coffre::comptes::ecrire_compte_standard(*coffre, COMPTE);
    }
    // The token table outlives the bench, and joindre_standard clears it only for the tests that
    // call it; this covers the others.
    ~BancPresence() { client_standard::definir_jeton_occupant(COMPTE.utilisateur, std::nullopt); }

    void publier(const Json& presence) { standard.commander({{"commande", "donnee"}, {"nom", "presence"}, {"valeur", presence}}); }
    // The bodies of the presence pushes received so far.
    std::vector<std::string> pousses() {
        std::vector<std::string> corps;
        // Reading the feed uses the same path, so the method is what tells a push from a read.
        for (const auto& r : standard.requetes())
            if (r["methode"] == "PUT" && r["chemin"] == "/postes/presence") corps.push_back(r["corps"].get<std::string>());
        return corps;
    }
    // Waits for the background push to reach the fake (or the test's own deadline to pass).
    std::vector<std::string> attendre_pousses(std::size_t n) {
        (void)essais::attendre_que([&] { return pousses().size() >= n; });
        return pousses();
    }
    // f runs under the state's lock and its result is returned by value, so a test compares a copy
    // that background tasks cannot change.
    template <class F>
    auto lire(F f) {
        std::lock_guard verrou(coeur->verrou);
        return f(coeur->etat);
    }
};

TEST(PresenceCoeur, ActualiserGardeLeFluxEtSuitLeRenommage) {
    BancPresence banc;
    {
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.standard.fiche = coffre::enregistrements::FichePoste{};
        banc.coeur->etat.standard.fiche->libelle = "Accueil";
    }
    // The label has spaces around it and the state has no libelleEtat: the refresh trims the first
    // to "Accueil Nord" and takes the second from the libelles table.
    banc.publier({{"moi", {{"id", "201"}, {"libelle", "  Accueil Nord "}, {"etat", "disponible"}}},
                  {"libelles", {{"disponible", "Disponible"}}}});
    ASSERT_TRUE(actualiser_presence(banc.coeur));
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.revision_presence; }), 1u);
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.presence->moi->libelleEtat; }), "Disponible");
    EXPECT_EQ(banc.lire([](auto& e) { return e.standard.fiche->libelle; }), "Accueil Nord");
    std::ifstream f(banc.chemin("poste-standard.json"));
    const std::string fichier{std::istreambuf_iterator<char>(f), {}};
    EXPECT_NE(fichier.find("\"Accueil Nord\""), std::string::npos);

    // The same feed again: one more revision, nothing else.
    ASSERT_TRUE(actualiser_presence(banc.coeur));
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.revision_presence; }), 2u);

    // An unreadable feed leaves the kept one.
    banc.standard.incident({{"chemin", "/postes/presence"}, {"statut", 200}, {"corps", "{\"postes\":null}"}});
    // The answer has status 200 but its postes is null, so the failure comes from reading the body
    // and not from the exchange. The revision stays at 2 because it counts the feeds accepted.
    const auto echec = actualiser_presence(banc.coeur);
    ASSERT_FALSE(echec);
    EXPECT_EQ(echec.erreur(), "Présence illisible.");
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.revision_presence; }), 2u);
    EXPECT_TRUE(banc.lire([](auto& e) { return e.lien.presence.has_value(); }));
}

// Another organisation's office is learnt from that organisation's feed: the first of its
// agencies that is a line of the directory names it. No such line, an empty office or a feed
// refused store nothing.
TEST(PresenceCoeur, CabinetDUneAutreOrganisation) {
    BancPresence banc;
    {
        standard::modeles::annuaire::AnnuairePostes annuaire;
        // a-2 stands before a-1 here, yet "org 1" lists x, a-1, a-2 and learns cab-nord: the order
        // of the feed decides, and x is passed over because it is no line of the directory.
        for (const auto& [etablissement, cabinet] : {std::pair{"a-2", "cab-sud"}, {"a-1", "cab-nord"}, {"a-3", ""}}) {
            standard::modeles::annuaire::LigneSortante ligne;
            ligne.etablissement = etablissement;
            ligne.cabinet = cabinet;
            annuaire.sortie.lignes.push_back(ligne);
        }
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.lien.annuaire = std::move(annuaire);
    }
    const auto agences = [](std::initializer_list<const char*> ids) {
        Json liste = Json::array();
        for (const auto* id : ids) liste.push_back({{"id", id}, {"nom", std::string("Agence ") + id}});
        return Json{{"agences", liste}};
    };
    // org-3 meets a-3 first, whose office is empty, and the search stops there instead of going on
    // to a-2. org-4 is given no feed, which makes it the refused case.
    banc.standard.commander({{"commande", "donnee"}, {"nom", "presences"},
                             {"valeur", {{"org 1", agences({"x", "a-1", "a-2"})}, {"org-2", agences({"y"})},
                                         {"org-3", agences({"a-3", "a-2"})}}}});
    for (const auto* organisation : {"org 1", "org-2", "org-3", "org-4"})
        apprendre_cabinet_organisation(banc.coeur, organisation);
    EXPECT_EQ(banc.lire([](auto& e) { return e.cabinet_par_organisation; }),
              (std::unordered_map<std::string, std::string>{{"org 1", "cab-nord"}}));
    // Each organisation is asked for once, in order, including those that teach nothing. The space
    // in "org 1" must travel encoded, as a plus sign.
    std::vector<std::string> demandes;
    for (const auto& r : banc.standard.requetes())
        if (r["chemin"] == "/postes/presence") demandes.push_back(r["requete"]);
    EXPECT_EQ(demandes, (std::vector<std::string>{"organisation=org+1", "organisation=org-2", "organisation=org-3",
                                                  "organisation=org-4"}));
}

TEST(PresenceCoeur, DelaiEcoule) {
    BancPresence banc;
    // The first call has no earlier mark to measure from, so it answers yes and starts the 60 s
    // period.
    EXPECT_TRUE(coeur::poste::verifier_delai_ecoule(*banc.coeur, 60));
    banc.horloge->avancer(59'900);
    EXPECT_FALSE(coeur::poste::verifier_delai_ecoule(*banc.coeur, 60));
    // 59.9 s was too early and 0.1 s more is enough, so the refused call in between did not
    // restart the period.
    banc.horloge->avancer(100);
    EXPECT_TRUE(coeur::poste::verifier_delai_ecoule(*banc.coeur, 60));
}

TEST(PresenceCoeur, PosteRenomme) {
    const std::unordered_map<std::string, std::string> noms{{"201", " Accueil "}};
    const auto poste = [](std::string id, std::string libelle) {
        PresencePoste p;
        p.id = std::move(id);
        p.libelle = std::move(libelle);
        return p;
    };
    EXPECT_FALSE(poste_renomme(noms, poste("201", "Accueil")));
    EXPECT_TRUE(poste_renomme(noms, poste("201", "Accueil 2")));
    // A blank label is no new name, and a station absent from the known names has nothing to be
    // renamed from.
    EXPECT_FALSE(poste_renomme(noms, poste("201", "   ")));
    EXPECT_FALSE(poste_renomme(noms, poste("999", "Autre")));
}

TEST(PresenceCoeur, StatutsVerifies) {
    BancPresence banc;
    // The feed offers hors_ligne, yet the table below expects it to be refused as unknown.
    // "inconnu_ici" gets a different message, because what rules it out is that the office does
    // not offer it.
    banc.publier({{"statuts", Json::array({{{"code", "en_soin"}}, {{"code", "disponible"}}, {{"code", "hors_ligne"}},
                                           {{"code", "pause"}}})}});
    ASSERT_TRUE(actualiser_presence(banc.coeur));
    // The form of attendu decides how the loop treats a case: text beginning with a brace is a
    // body to compare exactly, anything else is a refusal message.
    struct Cas {
        std::string statut;
        std::optional<std::string> note;
        std::optional<std::string> jusqua;
        std::string attendu;  // the body pushed, or the refusal
    };
    // This note is exactly at the limit. Spaces around it are cut before counting, so 44 typed
    // characters still pass, while one more letter makes 41 and is refused.
    const std::string quarante(40, 'a');
    // A status alone is pushed as "etat"; an end or a note, even a blank one, gives the "statut"
    // form, except that "disponible" drops its note. A note made only of markup signs is refused.
    // The present instant is refused as an end, 604,800 s (7 days) is accepted and one second more
    // is not. Ends are rewritten in UTC: 7200 s ahead becomes 2023-11-15T00:13:20.000Z.
    const Cas cas[] = {
        {"en_soin", std::nullopt, std::nullopt, R"({"etat":"en_soin"})"},
        {"disponible", "rappel", std::nullopt, R"({"etat":"disponible"})"},
        {"disponible", std::nullopt, dans(7200), R"({"jusqua":")" + dans(7200).substr(0, 19) + R"(.000Z","statut":"disponible"})"},
        {"en_soin", "a", std::nullopt, R"({"note":"a","statut":"en_soin"})"},
        {"pause", "mot  <b>\tautre & fin", std::nullopt, R"({"note":"mot b autre fin","statut":"pause"})"},
        {"pause", "  " + quarante + "  ", std::nullopt, R"({"note":")" + quarante + R"(","statut":"pause"})"},
        {"pause", quarante + "b", std::nullopt, "Note de 40 caractères au plus, sans balise."},
        {"pause", "<>&", std::nullopt, "Note de 40 caractères au plus, sans balise."},
        {"pause", "   ", std::nullopt, R"({"statut":"pause"})"},
        {"pause", std::nullopt, dans(0), "Échéance : un instant à venir, dans 7 jours au plus."},
        {"pause", std::nullopt, dans(-60), "Échéance : un instant à venir, dans 7 jours au plus."},
        {"pause", std::nullopt, dans(604'800), R"({"jusqua":")" + dans(604'800).substr(0, 19) + R"(.000Z","statut":"pause"})"},
        {"pause", std::nullopt, dans(604'801), "Échéance : un instant à venir, dans 7 jours au plus."},
        {"pause", std::nullopt, "2026-13-01T10:00:00Z", "Échéance illisible."},
        {"pause", std::nullopt, dans(3600, "+02:00"), R"({"jusqua":")" + dans(3600).substr(0, 19) + R"(.000Z","statut":"pause"})"},
        {"inconnu_ici", std::nullopt, std::nullopt, "Ce statut n'est pas proposé par le cabinet."},
        {"hors_ligne", std::nullopt, std::nullopt, "Statut inconnu."},
        {"En_soin", std::nullopt, std::nullopt, "Statut inconnu."},
    };
    for (const auto& c : cas) {
        const auto avant = banc.pousses().size();
        const auto fait = appliquer_statut_poste(banc.coeur, c.statut, c.note, c.jusqua);
        const auto pousses = banc.pousses();
        if (c.attendu.starts_with("{")) {
            ASSERT_TRUE(fait) << c.statut << " " << fait.erreur();
            ASSERT_EQ(pousses.size(), avant + 1) << c.statut;
            EXPECT_EQ(pousses.back(), c.attendu);
            // Saved in the settings, as pushed.
            const auto reglages = banc.lire([](auto& e) { return e.reglages; });
            EXPECT_EQ(reglages.presence, c.statut);
        } else {
            ASSERT_FALSE(fait) << c.statut;
            EXPECT_EQ(fait.erreur(), c.attendu);
            // A refusal is decided before anything is sent, so the count must not move.
            EXPECT_EQ(pousses.size(), avant) << c.statut;
        }
    }
    // The status pushed comes back in the feed the push refreshed.
    ASSERT_TRUE(appliquer_statut_poste(banc.coeur, "pause", "réunion", dans(3600)));
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.presence->moi->statut.note; }), "réunion");
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.presence->moi->etat; }), "pause");
}

TEST(PresenceCoeur, OccupantNeTouchePasAuxReglages) {
    BancPresence banc;
    client_standard::definir_jeton_occupant(COMPTE.utilisateur, "jeton-occupant-0123456789");
    // The switchboard has to know the same token; otherwise it would refuse the session, as the
    // next test shows.
    banc.standard.commander({{"commande", "occupant"}, {"utilisateur", COMPTE.utilisateur},
                             {"jeton", "jeton-occupant-0123456789"}});
    ASSERT_TRUE(appliquer_statut_poste(banc.coeur, "en_soin", std::nullopt, std::nullopt));
    EXPECT_EQ(banc.pousses(), std::vector<std::string>{R"({"etat":"en_soin"})"});
    EXPECT_EQ(banc.lire([](auto& e) { return e.reglages.presence; }), "disponible");
    // Nor is the occupied station's status pushed by the periodic step.
    resynchroniser_presence(*banc.coeur, true);
    // There is no push to wait for when none is expected, so the background tasks are run to their
    // end before counting.
    ASSERT_TRUE(banc.coeur->taches.attendre_fin(essais::ATTENTE_MAX));
    EXPECT_EQ(banc.pousses().size(), 1u);
}

// The switchboard refusing an occupant's session ends that session only: the station's own
// feed and its own status, as set and as last pushed, stay as they were.
TEST(PresenceCoeur, SessionOccupantRefuseeGardeLaPresenceDuPoste) {
    BancPresence banc;
    banc.publier({{"moi", {{"id", "201"}, {"libelle", "Accueil"}, {"etat", "pause"}}},
                  {"statuts", Json::array({{{"code", "pause"}}, {{"code", "en_soin"}}, {{"code", "disponible"}}})}});
    ASSERT_TRUE(appliquer_statut_poste(banc.coeur, "pause", "au café", std::nullopt));
    // Feed, revision, last push and the three settings are copied together, so one comparison
    // afterwards covers all that a refused session must leave alone.
    const auto avant = banc.lire([](auto& e) {
        return std::tuple{e.lien.presence, e.lien.revision_presence, e.lien.derniere_presence_envoyee,
                          coeur::coeur::TriplePresence{e.reglages.presence, e.reglages.presenceNote, e.reglages.presenceJusqua}};
    });
    // Without a feed here, the later comparison would hold between two empty values and prove
    // nothing about keeping it.
    ASSERT_TRUE(std::get<0>(avant));
    EXPECT_EQ(std::get<3>(avant), (coeur::coeur::TriplePresence{"pause", "au café", std::nullopt}));
    const auto pousses = banc.pousses().size();

    // The fake knows no occupant: a token the station still holds is refused with an occupant motive.
    const auto refuse = [&](const std::function<bool()>& etape) {
        // The token is set anew for each attempt because the refusal removes it, which is checked
        // right after the attempt.
        client_standard::definir_jeton_occupant(COMPTE.utilisateur, "jeton-occupant-0123456789");
        EXPECT_FALSE(etape());
        EXPECT_FALSE(client_standard::lire_jeton_occupant(COMPTE.utilisateur));
        EXPECT_EQ(banc.lire([](auto& e) { return e.lien.occupant ? e.lien.occupant->fin : std::nullopt; }),
                  "Votre session sur ce poste est terminée : identifiez-vous de nouveau.");
        const auto apres = banc.lire([](auto& e) {
            return std::tuple{e.lien.presence, e.lien.revision_presence, e.lien.derniere_presence_envoyee,
                              coeur::coeur::TriplePresence{e.reglages.presence, e.reglages.presenceNote, e.reglages.presenceJusqua}};
        });
        EXPECT_EQ(apres, avant);
    };
    {
        // An occupant is placed in the state by hand with no fin, so the reason read afterwards
        // can only come from the refusal.
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.lien.occupant = coeur::coeur::OccupantPoste{.partage = true, .poste = "Accueil",
                                                              .personne = coeur::coeur::ReferenceOccupant{"m-1", "Inès"},
                                                              .fin = std::nullopt};
    }
    refuse([&] { return static_cast<bool>(appliquer_statut_poste(banc.coeur, "en_soin", "soins", std::nullopt)); });
    refuse([&] { return static_cast<bool>(actualiser_presence(banc.coeur)); });
    // The refused occupant's status went out once, and the station's own was not sent again.
    EXPECT_EQ(banc.pousses().size(), pousses + 1);
}

TEST(PresenceCoeur, ResynchronisationSeulementAuChangement) {
    BancPresence banc;
    resynchroniser_presence(*banc.coeur, false);
    EXPECT_EQ(banc.attendre_pousses(1), std::vector<std::string>{R"({"etat":"disponible"})"});
    // The same triple: nothing, unless forced.
    resynchroniser_presence(*banc.coeur, false);
    resynchroniser_presence(*banc.coeur, true);
    EXPECT_EQ(banc.attendre_pousses(2).size(), 2u);

    // A timed status whose end is 20 s away has already expired: back to "disponible" in memory.
    {
        std::lock_guard verrou(banc.coeur->verrou);
        auto& r = banc.coeur->etat.reglages;
        r.presence = "pause";
        r.presenceNote = "note";
        // 50 s ahead is far enough to be pushed. Once the clock has moved 30 s, 20 s remain, and
        // the status is dropped before its real end.
        r.presenceJusqua = dans(50);
    }
    resynchroniser_presence(*banc.coeur, false);
    EXPECT_EQ(banc.attendre_pousses(3).back(), R"({"jusqua":")" + dans(50) + R"(","note":"note","statut":"pause"})");
    banc.horloge->avancer(30'000);
    resynchroniser_presence(*banc.coeur, false);
    EXPECT_EQ(banc.attendre_pousses(4).back(), R"({"etat":"disponible"})");
    EXPECT_FALSE(banc.lire([](auto& e) { return e.reglages.presenceJusqua.has_value(); }));

    // A failed push clears the last one, so the next step sends again.
    banc.standard.incident({{"chemin", "/postes/presence"}, {"statut", 500}});
    {
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.reglages.presence = "en_soin";
    }
    resynchroniser_presence(*banc.coeur, false);
    // A recorded request does not mean that its failure has been handled, which happens afterwards
    // in the background. The wait that follows, for the last push to be cleared, keeps the next
    // step from running before that.
    banc.attendre_pousses(5);
    (void)essais::attendre_que([&] { return !banc.lire([](auto& e) { return e.lien.derniere_presence_envoyee.has_value(); }); });
    resynchroniser_presence(*banc.coeur, false);
    EXPECT_EQ(banc.attendre_pousses(6).back(), R"({"etat":"en_soin"})");

    // A member attached to the station in the feed: nothing is pushed.
    banc.publier({{"moi", {{"id", "201"}, {"membre", "m-1"}}}});
    ASSERT_TRUE(actualiser_presence(banc.coeur));
    // Force overrides the comparison with the last push, not the rule that a station with an
    // attached member pushes nothing.
    resynchroniser_presence(*banc.coeur, true);
    ASSERT_TRUE(banc.coeur->taches.attendre_fin(essais::ATTENTE_MAX));
    EXPECT_EQ(banc.pousses().size(), 6u);
}

TEST(PresenceCoeur, NonRelie) {
    // The base bench is used alone, without the station account that BancPresence writes, so there
    // is no switchboard to connect to.
    faux::CoeurEssai banc;
    EXPECT_EQ(actualiser_presence(banc.coeur).erreur(), "Ce poste n'est pas relié au standard du cabinet.");
    EXPECT_EQ(appliquer_statut_poste(banc.coeur, "en_soin", std::nullopt, std::nullopt).erreur(),
              "Ce poste n'est pas relié au standard du cabinet.");
    // The status chosen is kept, in memory and on disk, for the switchboard to learn later.
    {
        std::lock_guard verrou(banc.coeur->verrou);
        EXPECT_EQ(banc.coeur->etat.reglages.presence, "en_soin");
    }
    // The settings file is already written when the call returns, so it is read without waiting.
    // The space after the colon belongs to this file's layout; the pushed bodies have none.
    std::ifstream fichier(banc.coeur->demarrage.dossier / "reglages.json");
    const std::string texte{std::istreambuf_iterator<char>(fichier), {}};
    EXPECT_NE(texte.find(R"("presence": "en_soin")"), std::string::npos) << texte;
}

}  // namespace
}  // namespace quorlin::standard::presence
