// The office's presence from the real page under the test display, against the fake switchboard:
// the members, stations and parking places appear; the user sets a status with a note and an end,
// which the switchboard receives and shows back in the feed; a member signs in on the shared
// station with her code and signs out; the station forgets the occupant when its switchboard
// account goes.

#include "coeur/etat_interface.hpp"
#include "coeur/page_standard.hpp"
#include "coffre/comptes.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur {
namespace {

using namespace std::chrono_literals;

// The script reads what the feed shows, sets a status, then goes through the shared station. The
// note is typed with outer spaces and an ampersand that must not survive, and the end is built
// from local date parts, so it has to be converted before it is pushed in UTC. The script pauses
// while signed in, which lets the test inspect the token, then signs out, signs in again and
// forgets the account.
const std::string PILOTE_PRESENCE = essais::PRELUDE_PILOTE + R"(
let poste = null;
ecouter("etat", (e) => { poste = e?.poste ?? null; });
const textes = (selecteur) => [...document.querySelectorAll(selecteur)].map((n) => n.textContent);
const avis = () => textes(".avis > div");
await attendre(() => document.querySelector(".navigation button[data-vue='presence']"), "bouton");
document.querySelector(".navigation button[data-vue='presence']").click();
await attendre(() => textes(".membre-presence").length === 2 && textes(".place.prise").length === 1 &&
  textes(".poste-presence").length === 2, "présence");
await noter("membres " + textes(".membre-presence .nom").join(", "));
await noter("postes " + textes(".poste-presence").join(" | "));
await noter("places " + document.querySelectorAll(".places-parcage .place").length + " prise " +
  textes(".place.prise strong").join(","));

// A status with a note and an end two hours ahead.
document.querySelector("#statut-choix").value = "reunion";
document.querySelector("#statut-note").value = "  Réunion & équipe ";
const fin = new Date(Date.now() + 2 * 3600 * 1000);
const deux = (n) => String(n).padStart(2, "0");
document.querySelector("#statut-fin").value =
  `${fin.getFullYear()}-${deux(fin.getMonth() + 1)}-${deux(fin.getDate())}T${deux(fin.getHours())}:${deux(fin.getMinutes())}`;
document.querySelector("form.mon-statut").requestSubmit();
await attendre(() => document.querySelector(".statut-actuel").textContent.includes("Réunion équipe"), "statut");
await noter("statut " + document.querySelector(".statut-actuel").textContent.split(" · ").slice(0, 2).join(" · "));

// The shared station: a wrong code, the right one, then the sign-out.
await attendre(() => !document.querySelector(".poste-partage").hidden && document.querySelector("#occupant-membre option"),
  "poste partagé");
const identifier = (code) => {
  document.querySelector("#occupant-membre").value = "m-1";
  document.querySelector("#occupant-code").value = code;
  document.querySelector("form.identification").requestSubmit();
};
identifier("9999");
await attendre(() => avis().length === 1, "code faux");
await noter("refus " + avis()[0]);
identifier("1234");
await attendre(() => document.querySelector(".occupant-actuel").textContent, "identification");
const suite = new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
await noter("occupant " + document.querySelector(".occupant-actuel").textContent);
await suite;
document.querySelector(".changer-occupant").click();
await attendre(() => !document.querySelector("form.identification").hidden, "sortie");
await noter("sorti " + (poste?.occupant?.personne === null ? "personne" : "?"));
identifier("1234");
await attendre(() => poste?.occupant?.personne, "réidentification");
await invoquer("oublier_compte_standard");
await attendre(() => poste && poste.occupant === null, "oubli");
await noter("oublié " + (document.querySelector(".poste-partage").hidden ? "caché" : "montré"));
)";

struct PagePresence : essai::PageStandard {

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        relier();
        // A fatal assertion inside relier() returns from relier() alone; without this check SetUp
        // would go on with a fixture left half prepared.
        if (HasFatalFailure()) return;
        // The same record serves as "moi" and as the first station. It has no libelleEtat, so its
        // "Disponible" in the list comes from the libelles table, while Box 2 brings its own "En
        // ligne".
        const Json statut_moi = {{"id", "201"}, {"libelle", "Accueil"}, {"etat", "disponible"}};
        // The feed is set before the page is mounted, and its counts match what the script waits
        // for: two members, two stations and one taken place. The status "reunion" has to be among
        // those offered, since the script chooses it.
        standard->commander(
            {{"commande", "donnee"},
             {"nom", "presence"},
             {"valeur",
              {{"moi", statut_moi},
               {"postes", Json::array({statut_moi,
                                       {{"id", "202"}, {"libelle", "Box 2"}, {"etat", "en_appel"},
                                        {"libelleEtat", "En ligne"}, {"occupant", {{"id", "m-2"}, {"nom", "Marc"}}}}})},
               {"libelles", {{"disponible", "Disponible"}}},
               {"membres", Json::array({{{"id", "m-1"}, {"libelle", "Inès"}, {"libelleEtat", "Disponible"}},
                                        {{"id", "m-2"}, {"libelle", "Marc"}, {"libelleEtat", "En soin"},
                                         {"note", "Retour 15 h"}}})},
               {"statuts", Json::array({{{"code", "disponible"}, {"libelle", "Disponible"}},
                                        {{"code", "reunion"}, {"libelle", "En réunion"}}})},
               {"places", Json::array({{{"etablissement", "ag-1"}, {"place", 4}, {"libelle", "Place 4"},
                                        {"appelant", "0262 11 22 33"}}})}}}});
        // The script waits for the shared-station block to be shown and for a member to choose,
        // which partage and the member m-1 provide.
        standard->commander({{"commande", "donnee"},
                             {"nom", "occupants"},
                             {"valeur",
                              {{"poste", {{"id", "201"}, {"libelle", "Accueil"}}},
                               {"partage", true},
                               {"membres", Json::array({{{"id", "m-1"}, {"nom", "Inès"}, {"codeRegle", true}}})}}}});
        // The script first types 9999, which does not match this code and uses up one try, then
        // 1234.
        standard->commander({{"commande", "donnee"}, {"nom", "codes"}, {"valeur", {{"m-1", "1234"}}}});
        monter(PILOTE_PRESENCE, coffre, false);
    }
};

TEST_F(PagePresence, PresenceStatutEtPostePartage) {
    ASSERT_TRUE(attendre_journal("membres Inès, Marc")) << journal();
    // Another station is called from the list; this station's own line offers no call.
    ASSERT_TRUE(attendre_journal("postes AccueilDisponible | Box 2 (Marc)En ligneAppeler")) << journal();
    // The page draws nine places although the feed names one; number 4 alone is marked as taken.
    ASSERT_TRUE(attendre_journal("places 9 prise Place 4")) << journal();
    // The script keeps the first two parts of the status line, the label and the note, so whatever
    // follows them is not compared.
    ASSERT_TRUE(attendre_journal("statut En réunion · Réunion équipe")) << journal();
    // The push the switchboard received: the members in ascending order, the end in UTC.
    const auto recue = standard->commander({{"commande", "lire"}, {"nom", "presence_recue"}});
    // Comparing the complete list of names also shows that nothing else was pushed.
    std::vector<std::string> cles;
    for (const auto& [cle, valeur] : recue.items()) cles.push_back(cle);
    EXPECT_EQ(cles, (std::vector<std::string>{"jusqua", "note", "statut"}));
    // The note typed as "  Réunion & équipe " lost its outer spaces and its ampersand, and the gap
    // left between the words shrank to one space.
    EXPECT_EQ(recue["note"], "Réunion équipe");
    EXPECT_EQ(recue["statut"], "reunion");
    // The end depends on the time of the run, so only its form is checked: milliseconds and a
    // final Z.
    EXPECT_TRUE(recue["jusqua"].get<std::string>().ends_with(".000Z"));
    ASSERT_TRUE(attendre_journal("refus Code incorrect, encore 2 essais.")) << journal();
    ASSERT_TRUE(attendre_journal("occupant Identifié : Inès")) << journal();
    // The token is the station's secret: the page's state never carries it.
    const auto jeton = standard::client_standard::lire_jeton_occupant(compte.utilisateur);
    // The script is paused with Inès signed in, so a token has to exist here; without one the
    // search below would have nothing to look for.
    ASSERT_TRUE(jeton);
    EXPECT_EQ(commun::json::ecrire(commun::json::valeur(etat_interface::construire_etat_interface(*noyau))).find(*jeton),
              std::string::npos);
    programme.fenetres->emettre("essai_suite", "null");
    // After a sign-out the occupant record remains, with a null personne; the script would note
    // "?" if the record itself were gone. Forgetting the account, checked next, removes the whole
    // record.
    ASSERT_TRUE(attendre_journal("sorti personne")) << journal();
    ASSERT_TRUE(attendre_journal("oublié caché")) << journal();
    // The script signed in again before forgetting the account, so these two checks concern a live
    // session: neither the client's token nor the vault's occupant entry may outlive the account.
    EXPECT_FALSE(standard::client_standard::lire_jeton_occupant(compte.utilisateur));
    EXPECT_FALSE(coffre->entrees().contains("occupant-poste"));
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::coeur
