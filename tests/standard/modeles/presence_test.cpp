/*
 * Tests the reading and writing of presence, with the expiry and state-code checks beside them.
 * JSON text goes through lire_presence into a structure, or into an error when it is malformed or
 * wrongly typed. serialiser_presence then turns the structure into the page's JSON, whose exact
 * text is compared. The expiry check receives the current time as an argument, so no test depends
 * on the clock.
 */
#include "standard/modeles/presence.hpp"

#include "commun/json.hpp"

#include <gtest/gtest.h>

namespace quorlin::standard::modeles::presence {
namespace {

using namespace std::chrono_literals;

// The input holds gaps on purpose. "moi" has an empty state label and station 202 a blank one, so
// both are filled by looking up their state in "libelles", while " Parti " keeps its spaces. The
// member's null label stays null, as the written page shows. The unknown "inconnu" is skipped with
// its nested content.
TEST(Presence, LectureComplete) {
    const auto lue = lire_presence(R"({
        "organisation": "org-1", "organisations": ["org-1", "org-2"], "inconnu": [1, {"x": null}],
        "moi": {"poste": "201", "libelle": " Accueil ", "etat": "en_soin", "libelleEtat": "",
                "statut": "en_soin", "note": null, "auto": true, "membre": "m-1", "nomMembre": "Léa"},
        "agences": [{"id": "ag-1", "nom": "Nord"}],
        "postes": [{"id": "202", "libelle": "Box", "etat": "ne_pas_deranger", "libelleEtat": "  ",
                    "agences": ["ag-1"], "secretariat": ["s"], "manuel": "pause", "ton": "urgence",
                    "occupant": {"id": "m-2", "nom": null}, "libelleOccupant": "Marc"},
                   {"id": "203", "libelle": "B", "etat": "absent", "libelleEtat": " Parti "}],
        "libelles": {"ne_pas_deranger": "Occupé", "en_soin": "En soin"},
        "membres": [{"id": "m-1", "poste": "201", "libelle": "Léa", "libelleEtat": null, "agences": [],
                     "statut": "en_soin", "jusqua": "2026-01-01T10:00:00Z", "avertissement": "!"}],
        "secretariats": [{"libelle": "Sec", "etablissement": "ag-1", "postes": ["202"], "membres": ["m-1"],
                          "regle": true}],
        "statuts": [{"code": "en_soin", "libelle": "En soin", "ton": "info", "silencieux": true}],
        "places": [{"etablissement": "ag-1", "place": 9, "libelle": "Place 9", "appelant": "0601"}],
        "nox": {}
    } )");
    ASSERT_TRUE(lue) << lue.erreur();
    const auto& p = *lue;
    EXPECT_EQ(p.organisations, (std::vector<std::string>{"org-1", "org-2"}));
    ASSERT_TRUE(p.moi);
    // The id given under "poste"; labels completed from "libelles" only when blank.
    EXPECT_EQ(p.moi->id, "201");
    EXPECT_EQ(p.moi->libelleEtat, "En soin");
    EXPECT_EQ(p.moi->membre, "m-1");
    EXPECT_TRUE(p.moi->statut.automatique);
    EXPECT_EQ(p.postes[0].libelleEtat, "Occupé");
    EXPECT_EQ(p.postes[1].libelleEtat, " Parti ");
    EXPECT_EQ(p.postes[0].occupant, (messages::OccupantRef{"m-2", std::nullopt}));
    EXPECT_EQ(p.postes[0].statut.ton, "urgence");
    EXPECT_EQ(p.membres[0].statut.jusqua, "2026-01-01T10:00:00Z");
    EXPECT_EQ(p.places[0].place, 9);
    // An empty "nox" object counts as present, with zero calls; an absent one is written as null,
    // as the last check shows.
    ASSERT_TRUE(p.nox);
    EXPECT_EQ(p.nox->appelsEnCours, 0u);

    // The page's form: fixed member orders, null for what is absent.
    const auto page = commun::json::ecrire(serialiser_presence(p));
    // The fragments are compared as text, so a member that changes place fails the check even
    // though the JSON would mean the same.
    EXPECT_NE(page.find(R"("postes":[{"id":"202","libelle":"Box","agences":["ag-1"],"secretariat":["s"],)"
                        R"("etat":"ne_pas_deranger","libelleEtat":"Occupé","manuel":"pause","statut":null,)"
                        R"("ton":"urgence","note":null,"jusqua":null,"silencieux":false,"auto":false,)"
                        R"("avertissement":null,"occupant":{"id":"m-2","nom":null},"libelleOccupant":"Marc",)"
                        R"("membre":null,"nomMembre":null})"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find(R"("membres":[{"id":"m-1","libelle":"Léa","agences":[],"poste":"201","libelleEtat":null,)"
                        R"("statut":"en_soin",)"),
              std::string::npos);
    EXPECT_NE(page.find(R"("places":[{"etablissement":"ag-1","place":9,"libelle":"Place 9","depuis":null,)"
                        R"("parPoste":null,"appelant":"0601","rappel":false}],"nox":{"appelsEnCours":0}})"),
              std::string::npos);
    EXPECT_NE(page.find(R"("statuts":[{"code":"en_soin","libelle":"En soin","ton":"info","silencieux":true}])"),
              std::string::npos);

    const auto vide = lire_presence("{}");
    ASSERT_TRUE(vide);
    // With nothing read, lists become empty arrays and "libelles" an empty object, while single
    // values become null.
    EXPECT_EQ(commun::json::ecrire(serialiser_presence(*vide)),
              R"({"organisation":null,"organisations":[],"moi":null,"agences":[],"postes":[],"libelles":{},)"
              R"("membres":[],"secretariats":[],"statuts":[],"places":[],"nox":null})");
}

// One bad value refuses the whole text. 256 and -1 fall just outside 0 to 255, and 4294967296 is
// one more than 32 unsigned bits hold. Null is refused for a list or a label, and so is a member
// given twice, even under its two names "id" and "poste".
TEST(Presence, FluxIllisibles) {
    const char* refuses[] = {
        R"({"postes":[{"id":"1","poste":"1"}]})",  // the id twice, under both names
        R"({"postes":[{"libelle":null}]})",
        R"({"places":[{"place":256}]})",
        R"({"places":[{"place":-1}]})",
        R"({"nox":{"appelsEnCours":4294967296}})",
        R"({"organisations":null})",
        R"({"moi":{"silencieux":"true"}})",
        R"({"libelles":{"a":1}})",
        R"({"statuts":[{"code":"a"}],"statuts":[]})",
        R"({} x)",
        "",
        "[]",
    };
    for (const auto* texte : refuses) EXPECT_FALSE(lire_presence(texte)) << texte;
    // Null is accepted for optional and unknown members, and a trailing space is allowed where
    // trailing text is not.
    const char* acceptes[] = {R"({"nox":null,"moi":null,"organisation":null})", R"({"postes":[{"note":null}]} )",
                              R"({"postes":[{"inconnu":null}]})"};
    for (const auto* texte : acceptes) EXPECT_TRUE(lire_presence(texte)) << texte;
}

// A time counts as expired up to 30 seconds ahead: with t at 10:00:00, 10:00:30 is expired and
// 10:00:31 is not. Offsets are applied first, so 12:00:20+02:00 is read as 10:00:20 UTC. An
// absent, empty or unreadable time is not expired.
TEST(Presence, Expiration) {
    const auto t = *commun::temps::lire_rfc3339("2026-03-01T10:00:00Z");
    EXPECT_TRUE(est_expire("2026-03-01T10:00:30Z", t));
    EXPECT_FALSE(est_expire("2026-03-01T10:00:31Z", t));
    EXPECT_TRUE(est_expire("2026-03-01T12:00:20+02:00", t));
    EXPECT_FALSE(est_expire("", t));
    EXPECT_FALSE(est_expire("demain", t));
    EXPECT_FALSE(est_expire(std::nullopt, t));
}

// Lower-case letters, digits and underscores are accepted. "hors_ligne" and "en_appel" have that
// form but are refused as codes, and the last code is refused for its 33 characters.
TEST(Presence, EtatsValides) {
    for (const auto* code : {"en_soin", "disponible", "a", "pause_2"}) EXPECT_TRUE(est_etat_presence_valide(code));
    for (const auto* code : {"", "En_soin", "en-soin", "hors_ligne", "en_appel", "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(est_etat_presence_valide(code)) << code;
}

}  // namespace
}  // namespace quorlin::standard::modeles::presence
