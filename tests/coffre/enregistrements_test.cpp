/*
 * Checks how stored JSON texts become encryption blocks, a pairing, a workstation record and a
 * kept directory. Each test runs a table of texts through one reader and compares the result with
 * values built by hand. Records may be given as objects, matched by key, or in several cases as
 * arrays, matched by position. One faulty member refuses the whole text, and the readers then
 * answer with an empty list, std::nullopt or a default record, without an error.
 */
#include "coffre/enregistrements.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorlin::coffre::enregistrements {
namespace {

using standard::modeles::chiffre::BlocChiffrement;
using standard::modeles::annuaire::AnnuaireGarde;
using standard::modeles::annuaire::PolitiqueEnregistrement;

// Holds no certificat, empreinte or obligatoire, which a block may omit. bloc_minimal() builds the
// same values by hand, so the two must change together; the directory test embeds this text as
// well.
const std::string BLOC_MINIMAL =
    R"({"version": 1, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite", "mediaenc": "srtp-mand"})";

BlocChiffrement bloc_minimal() {
    BlocChiffrement b;
    b.version = 1;
    b.transport = "tls";
    b.serveur = "s";
    b.uri = "u";
    b.verification = "autorite";
    b.mediaenc = "srtp-mand";
    return b;
}

TEST(Enregistrements, BlocsChiffrement) {
    BlocChiffrement complet = bloc_minimal();
    complet.certificat = "PEM";
    complet.empreinte = "ab:cd";
    complet.obligatoire = true;
    // 4294967295 is the largest value of 32 unsigned bits. The table accepts it and refuses
    // 4294967296, which must not wrap round to 0.
    BlocChiffrement max = bloc_minimal();
    max.version = 4294967295u;
    struct Cas {
        std::string texte;
        std::vector<BlocChiffrement> attendus;
    };
    // By position, a block is version, transport, serveur, uri, verification, certificat,
    // empreinte, mediaenc, obligatoire; five items are too few and ten too many. A version of 2.0
    // is refused although it is whole, and so is a repeated key with equal values. Since "[]" is
    // valid and gives an empty list too, the result alone does not tell a refusal from an empty
    // list.
    const Cas cas[] = {
        {"[]", {}},
        {"[" + BLOC_MINIMAL + "]", {bloc_minimal()}},
        {" \r\n\t[" + BLOC_MINIMAL + ", " + BLOC_MINIMAL + "] \n", {bloc_minimal(), bloc_minimal()}},
        {R"([[1, "tls", "s", "u", "autorite", "PEM", "ab:cd", "srtp-mand", true]])", {complet}},
        {R"([{"version": 4294967295, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite", "mediaenc": "srtp-mand", "plus": {"x": [null]}}])",
         {max}},
        // Refused texts: the whole list is dropped.
        {BLOC_MINIMAL, {}},
        {"[" + BLOC_MINIMAL + R"(, {"version": 1, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite"}])",
         {}},
        {R"([{"version": -1, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite", "mediaenc": "m"}])", {}},
        {R"([{"version": 4294967296, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite", "mediaenc": "m"}])", {}},
        {R"([{"version": 2.0, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite", "mediaenc": "m"}])", {}},
        {R"([{"version": 1, "version": 1, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite", "mediaenc": "m"}])", {}},
        {R"([{"version": 1, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite", "mediaenc": "m", "obligatoire": null}])", {}},
        {R"([[1, "tls", "s", "u", "autorite", "", "", "m", false, "de trop"]])", {}},
        {R"([[1, "tls", "s", "u", "autorite"]])", {}},
        {"null", {}},
        {"", {}},
        {"  \n", {}},
        {"\xEF\xBB\xBF[]", {}},
        {"[] []", {}},
        {"[]x", {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(lire_blocs_chiffrement(c.texte), c.attendus);
    }
}

TEST(Enregistrements, Appairage) {
    // The values follow the order of the array form: origine, identifiant, cle, cabinet, poste,
    // collaborateur.
    const Appairage sans_affichage{"https://velmorand.exemple", "p-1", "k", std::nullopt, std::nullopt, std::nullopt};
    const Appairage complet{"https://velmorand.exemple", "p-1", "k", "Cabinet", std::nullopt, "Léa"};
    struct Cas {
        std::string texte;
        std::optional<Appairage> attendu;
    };
    // An object may leave out cabinet, poste and collaborateur or set them to null, with the same
    // result. An array must hold exactly six items, nulls included: three or seven are refused.
    // The key cle may be neither missing nor null.
    const Cas cas[] = {
        {R"({"origine": "https://velmorand.exemple", "identifiant": "p-1", "cle": "k"})", sans_affichage},
        {R"({"origine":"https://velmorand.exemple","identifiant":"p-1","cle":"k","cabinet":"Cabinet","poste":null,"collaborateur":"Léa"})",
         complet},
        {R"(["https://velmorand.exemple", "p-1", "k", null, null, null])", sans_affichage},
        {R"(["https://velmorand.exemple", "p-1", "k"])", std::nullopt},
        {R"(["https://velmorand.exemple", "p-1", "k", null, null, null, null])", std::nullopt},
        {R"({"origine": "https://velmorand.exemple", "identifiant": "p-1"})", std::nullopt},
        {R"({"origine": "https://velmorand.exemple", "identifiant": "p-1", "cle": null})", std::nullopt},
        {R"({"origine": "https://velmorand.exemple", "identifiant": "p-1", "cle": "k", "cabinet": 5})", std::nullopt},
        {R"({"origine": "o", "identifiant": "p-1", "cle": "k", "cle": "k"})", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(lire_appairage(c.texte), c.attendu);
    }
    // The stored form is compact, absent texts written as null.
    EXPECT_EQ(commun::json::ecrire(complet),
              R"({"origine":"https://velmorand.exemple","identifiant":"p-1","cle":"k","cabinet":"Cabinet","poste":null,"collaborateur":"Léa"})");
}

TEST(Enregistrements, FichePoste) {
    // The members not set here keep their defaults, and the short texts in the table must produce
    // the same ones.
    FichePoste partielle;
    partielle.cabinet = "Cabinet Payet";
    partielle.agences = {"Nord", "Sud"};
    FichePoste complete = partielle;
    complete.libelle = "Accueil";
    complete.nomTransfert = "Accueil Payet";
    complete.cabinets = {"Cabinet Payet"};
    // Set to false explicitly, because the array for this record gives false, whereas a null must
    // leave the member as in a new FichePoste.
    complete.transfertsSeulement = false;
    complete.mobile = true;
    struct Cas {
        std::string texte;
        std::optional<FichePoste> attendu;
    };
    // The text null means no record and gives the same std::nullopt as a refused text, while "{}"
    // gives a default record. Unlike a pairing, the array form may stop early: four items suffice,
    // seven fill the record and an eighth refuses it. Null is accepted for transfertsSeulement but
    // not for cabinet, agences or mobile.
    const Cas cas[] = {
        {"null", std::nullopt},
        {" null\n", std::nullopt},
        {"{}", FichePoste{}},
        {R"({"cabinet": "Cabinet Payet", "agences": ["Nord", "Sud"], "transfertsSeulement": null})", partielle},
        {R"(["Cabinet Payet", "", "", ["Nord", "Sud"]])", partielle},
        {R"(["Cabinet Payet", "Accueil", "Accueil Payet", ["Nord", "Sud"], ["Cabinet Payet"], false, true])", complete},
        {R"(["Cabinet Payet", "Accueil", "Accueil Payet", ["Nord", "Sud"], ["Cabinet Payet"], false, true, 1])", std::nullopt},
        {R"({"agences": null})", std::nullopt},
        {R"({"agences": ["Nord", 3]})", std::nullopt},
        {R"({"mobile": null})", std::nullopt},
        {R"({"cabinet": null})", std::nullopt},
        {R"({"cabinet": "a", "cabinet": "a"})", std::nullopt},
        {"null null", std::nullopt},
        {"\"texte\"", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(lire_fiche_poste(c.texte), c.attendu);
    }
}

TEST(Enregistrements, AnnuaireGarde) {
    // Stands for every refusal in this test, but also for the valid text "{}", so the two look
    // alike to a caller.
    const AnnuaireGarde vide;
    struct Cas {
        // A function and not an expected value, so that a case can check just the nested members
        // it is about.
        std::string texte;
        std::function<void(const AnnuaireGarde&)> verifier;
    };
    // Comparing the whole record shows that good members are lost with the bad one: a valid etag
    // "e" does not survive a faulty block in annuaire.
    const auto vaut_vide = [&](const AnnuaireGarde& g) { EXPECT_EQ(g, vide); };
    const Cas cas[] = {
        {"", vaut_vide},
        {"\xEF\xBB\xBF{}", vaut_vide},
        {R"({"annuaire": null})", vaut_vide},
        {"{}", vaut_vide},
        {R"({"version": "v1", "etag": "\"e\"", "schema": 2} {})", vaut_vide},
        {R"({"version": "v1", "etag": "\"e\"", "annuaire": null, "schema": 2})",
         [](const AnnuaireGarde& g) {
             EXPECT_EQ(g.version, "v1");
             // The quotes belong to the value: they are escaped in the JSON and kept after
             // reading.
             EXPECT_EQ(g.etag, "\"e\"");
             // A null annuaire means there is none, and the other members are still kept.
             EXPECT_FALSE(g.annuaire);
             EXPECT_EQ(g.schema, 2u);
         }},
        // Members in any order, unknown keys of any kind skipped.
        {R"({"schema": 1, "x": {"a": 1}, "y": [1], "z": 3.5, "w": null, "annuaire": {"version": "v1", "inconnu": {}}})",
         [](const AnnuaireGarde& g) {
             // Must come before the accesses below: it leaves the function when annuaire is
             // absent, so an empty optional is not dereferenced.
             ASSERT_TRUE(g.annuaire);
             EXPECT_EQ(g.annuaire->version, "v1");
             EXPECT_EQ(g.schema, 1u);
             // The "v1" in the text belongs to the inner annuaire; the outer version was not given
             // and stays empty.
             EXPECT_EQ(g.version, "");
         }},
        {R"({"annuaire": {"version": "v1", "chiffrement": )" + BLOC_MINIMAL + "}}",
         [](const AnnuaireGarde& g) {
             ASSERT_TRUE(g.annuaire);
             EXPECT_EQ(g.annuaire->chiffrement, bloc_minimal());
         }},
        // A block without transport drops the whole directory.
        {R"({"etag": "e", "annuaire": {"chiffrement": {"version": 1, "serveur": "s", "uri": "u", "verification": "v", "mediaenc": "m"}}})",
         vaut_vide},
        {R"({"annuaire": {"cabinets": [{"cabinet": "A", "enregistrement": "Toujours"}]}})", vaut_vide},
        {R"({"annuaire": {"cabinets": [{"cabinet": "A", "enregistrement": {"demande": null}}, {"cabinet": "B", "enregistrement": null}, {"cabinet": "C", "enregistrement": "toujours"}]}})",
         [](const AnnuaireGarde& g) {
             ASSERT_TRUE(g.annuaire);
             ASSERT_EQ(g.annuaire->cabinets.size(), 3u);
             // A policy is written as its lower-case name or as an object with that name as its
             // single key and null as its value. Hence "Toujours", {"demande": 1} and an object
             // with two names each refuse the whole directory.
             EXPECT_EQ(g.annuaire->cabinets[0].enregistrement, PolitiqueEnregistrement::Demande);
             // A null policy is not a refusal: the cabinet is kept, with no policy set.
             EXPECT_EQ(g.annuaire->cabinets[1].enregistrement, std::nullopt);
             EXPECT_EQ(g.annuaire->cabinets[2].enregistrement, PolitiqueEnregistrement::Toujours);
         }},
        {R"({"annuaire": {"cabinets": [{"enregistrement": {"demande": 1}}]}})", vaut_vide},
        {R"({"annuaire": {"cabinets": [{"enregistrement": {"demande": null, "jamais": null}}]}})", vaut_vide},
        {R"({"annuaire": {"contacts": [{"nom": "A", "numeros": [["Portable", "0692"], {"numero": "0262"}]}]}})",
         [](const AnnuaireGarde& g) {
             ASSERT_TRUE(g.annuaire);
             ASSERT_EQ(g.annuaire->contacts.size(), 1u);
             const auto& numeros = g.annuaire->contacts[0].numeros;
             // Array and object forms may be mixed within one list: the first number is read by
             // position, the second by key.
             ASSERT_EQ(numeros.size(), 2u);
             EXPECT_EQ(numeros[0].libelle, "Portable");
             EXPECT_EQ(numeros[0].numero, "0692");
             // The object gave no libelle, which leaves it empty and does not refuse the number.
             EXPECT_EQ(numeros[1].libelle, "");
         }},
        {R"({"annuaire": {"sortie": {"simultanesMax": 4294967296}}})", vaut_vide},
        {R"({"annuaire": {"sortie": {"lignes": null}}})", vaut_vide},
        {R"({"annuaire": {"avertissements": ["a", "a"], "avertissements": []}})", vaut_vide},
        {R"({"schema": -1})", vaut_vide},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        // Called while the trace is in scope, so a check failing inside the function is reported
        // with the text that caused it.
        c.verifier(lire_annuaire_garde(c.texte));
    }
}

}  // namespace
}  // namespace quorlin::coffre::enregistrements
