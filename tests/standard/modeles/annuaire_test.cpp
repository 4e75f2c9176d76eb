/*
 * Pins down how a directory sent as JSON becomes typed records of offices, extensions, members,
 * contacts, outgoing lines and settings. Tests build a small document as text or as a JSON value,
 * pass it to the reader and compare the result with exact records, so adding a field or changing a
 * default shows up here. The rule throughout is tolerance: an unusable entry is dropped or a field
 * left empty, while the rest of the directory is still read. The last two tests share one full
 * sample response, which is corrupted value by value and then written to the cache file and read
 * back.
 */
#include "standard/modeles/annuaire.hpp"

#include "coffre/enregistrements.hpp"
#include "faux/attendu.hpp"
#include "faux/dossier_temporaire.hpp"

#include "json_essai.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorlin::standard::modeles::annuaire {
namespace {

namespace json = commun::json;

using postes::essai::analyser;

// A refused document is reported without stopping the test, and an empty directory is returned in
// its place. Callers that index into the result therefore assert the size first.
AnnuairePostes lire(std::string_view texte) {
    auto annuaire = lire_annuaire_postes(analyser(texte));
    EXPECT_TRUE(annuaire);
    return annuaire.value_or(AnnuairePostes{});
}

std::vector<std::string> noms_contacts(const AnnuairePostes& annuaire) {
    std::vector<std::string> noms;
    for (const auto& c : annuaire.contacts) noms.push_back(c.nom);
    return noms;
}

TEST(Annuaire, TextesDuRelais) {
    struct Cas {
        std::string objet;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {R"({"nom": "  Cabinet \t  Payet\n"})", "Cabinet Payet"},
        {R"({"nom": "Caf\u00e9\u00a0\u3000 du\u2028port"})", "Café du port"},
        {R"({"nom": "a\u0001b \u0085 c\u009f"})", "ab c"},
        {R"({"nom": " \t "})", std::nullopt},
        // The first key holding a string decides, even when it turns out empty.
        {R"({"nom": "  ", "libelle": "Accueil"})", std::nullopt},
        {R"({"nom": 5, "libelle": "Accueil"})", "Accueil"},
        {R"({"autre": "x"})", std::nullopt},
        {R"({"nom": ")" + std::string(130, 'x') + R"("})", std::string(120, 'x')},
        {R"({"nom": ")" + std::string(119, 'x') + R"(é"})", std::string(119, 'x') + "é"},
        {R"({"nom": ")" + std::string(120, 'x') + R"(é"})", std::string(120, 'x')},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.objet);
        EXPECT_EQ(lire_texte_annuaire(analyser(c.objet), {"nom", "libelle"}), c.attendu);
    }
    // A bare JSON string holds no keys, so it gives nothing even when its text equals the key
    // asked for.
    EXPECT_EQ(lire_texte_annuaire(analyser(R"("nom")"), {"nom"}), std::nullopt);
}

// An identifier has 1 to 128 characters, and the accepted samples use letters, digits, dash,
// underscore and dot. Space, slash and accented letters are refused. A text that is too long is
// rejected, not shortened as labels are.
TEST(Annuaire, Identifiants) {
    EXPECT_TRUE(est_identifiant_annuaire("poste-12_a.b"));
    EXPECT_TRUE(est_identifiant_annuaire(std::string(128, 'a')));
    EXPECT_FALSE(est_identifiant_annuaire(std::string(129, 'a')));
    EXPECT_FALSE(est_identifiant_annuaire(""));
    EXPECT_FALSE(est_identifiant_annuaire("poste 12"));
    EXPECT_FALSE(est_identifiant_annuaire("poste/12"));
    EXPECT_FALSE(est_identifiant_annuaire("posté"));
}

// Only a document that is not an object gives no result. An empty object is a valid directory
// equal to the default one, so callers can tell an unusable answer from an empty directory.
TEST(Annuaire, ValeurQuiNEstPasUnObjet) {
    for (const char* texte : {"null", "[]", R"("annuaire")", "3"}) {
        SCOPED_TRACE(texte);
        EXPECT_FALSE(lire_annuaire_postes(analyser(texte)));
    }
    const AnnuairePostes vide = lire("{}");
    EXPECT_EQ(vide, AnnuairePostes{});
}

TEST(Annuaire, CabinetsPostesEtMembres) {
    // Two of the five entries fall out: the first has extensions but no name, and the second is a
    // string. The directory's own "nox" and "enregistrement" are there to be inherited by offices
    // that give no usable value.
    const AnnuairePostes annuaire = lire(R"({
      "nox": "poste-accueil",
      "enregistrement": "toujours",
      "cabinets": [
        {"postes": [{"cible": "p1"}], "contacts": [{"nom": "Perdu", "cible": "perdu"}]},
        "pas un cabinet",
        {"nom": "Cabinet Payet", "organisationId": "org-1", "nox": "06.92.12.34.56",
         "enregistrement": "parfois",
         "postes": [
           {"cible": "poste 12"},
           {"id": "p12", "reception": "transferts", "joignable": "oui",
            "agences": ["Nord", {"agence": "Sud"}, 3, {"x": 1}], "conseillers": [{"nom": "Léa"}]},
           {"cible": "p13", "libelle": "Accueil", "reception": "Transferts", "joignable": false},
           5
         ],
         "membres": [
           {"id": "m1", "nom": "Léa", "poste": {"cible": "p12"}, "joignable": true},
           {"membre": "m2", "libelle": "Paul", "poste": "p 13", "joignable": true},
           {"id": "m3", "nom": "Zoé", "poste": "p13", "joignable": "oui"},
           {"id": "m 4", "nom": "Sans id"},
           {"id": "m5"}
         ]},
        {"cabinet": "Cabinet Sud", "organisation": "org sud", "nox": "Jean Dupont"},
        {"cabinet": "Cabinet Est", "nox": {"numero": "+262 692 12 34 56"}, "enregistrement": {"jamais": null}}
      ]
    })");
    ASSERT_EQ(annuaire.cabinets.size(), 3u);
    const auto& payet = annuaire.cabinets[0];
    EXPECT_EQ(payet.cabinet, "Cabinet Payet");
    EXPECT_EQ(payet.organisation, "org-1");
    EXPECT_EQ(payet.nox, "0692123456");
    EXPECT_EQ(payet.enregistrement, std::nullopt);  // its own word, unreadable: no fallback
    // The target "poste 12" contains a space and the bare 5 is no object, so two of the four
    // entries remain.
    ASSERT_EQ(payet.postes.size(), 2u);
    // Without a label the target doubles as the name. "transferts" is matched with its exact case,
    // so "Transferts" counts as false for p13. An unreadable "joignable" leaves an extension
    // reachable; only p13's real false turns it off. Agencies may be strings or objects with
    // "agence", and other items are skipped.
    EXPECT_EQ(payet.postes[0],
              (PosteAnnuaire{"p12", "p12", {"Nord", "Sud"}, true, true, {"Léa"}}));
    EXPECT_EQ(payet.postes[1], (PosteAnnuaire{"Accueil", "p13", {}, false, false, {}}));
    // "m 4" is not a valid identifier and m5 has no name, so both are dropped.
    ASSERT_EQ(payet.membres.size(), 3u);
    // Members are stricter than extensions: m3's "oui" is not a JSON true and counts as
    // unreachable. m2 is marked reachable, but its extension "p 13" is invalid, so it ends with no
    // extension and unreachable.
    EXPECT_EQ(payet.membres[0], (MembreAnnuaire{"m1", "Léa", "p12", true}));
    EXPECT_EQ(payet.membres[1], (MembreAnnuaire{"m2", "Paul", std::nullopt, false}));
    EXPECT_EQ(payet.membres[2], (MembreAnnuaire{"m3", "Zoé", "p13", false}));

    const auto& sud = annuaire.cabinets[1];
    // "org sud" contains a space, so the organisation is left empty while the office itself is
    // kept.
    EXPECT_EQ(sud.organisation, std::nullopt);
    EXPECT_EQ(sud.nox, "poste-accueil");  // its own target gives none: the directory's
    // This office says nothing about recording, so it takes the directory's "toujours". An office
    // whose own word is unreadable gets no value instead.
    EXPECT_EQ(sud.enregistrement, PolitiqueEnregistrement::Toujours);
    const auto& est = annuaire.cabinets[2];
    // The number may be wrapped in an object, and its leading plus survives the removal of spaces.
    EXPECT_EQ(est.nox, "+262692123456");
    // The policy may also be given as an object whose key names it, even when that key's value is
    // null.
    EXPECT_EQ(est.enregistrement, PolitiqueEnregistrement::Jamais);
    // The skipped office's contacts are not kept.
    EXPECT_TRUE(annuaire.contacts.empty());
}

// A target is first tried as a phone number, with spaces, dots and dashes removed, and otherwise
// must be a valid identifier. Parentheses fit neither form, so "06 92 (12)" gives nothing. In an
// object "cible" wins over "numero", and a JSON number is not converted to text.
TEST(Annuaire, CiblesAssistant) {
    struct Cas {
        std::string nox;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {R"("06.92.12.34.56")", "0692123456"},
        {R"("06-92-12 34 56")", "0692123456"},
        {R"(" 3000 ")", "3000"},
        {R"("poste-12")", "poste-12"},
        {R"("Jean Dupont")", std::nullopt},
        {R"x("06 92 (12)")x", std::nullopt},
        {R"("5")", "5"},  // one digit is no number, but a valid identifier
        {R"({"cible": "p12", "numero": "0692"})", "p12"},
        {R"({"numero": "0692 12"})", "069212"},
        {"12", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nox);
        // The directory has no "nox" of its own here, so a refused target stays empty and is not
        // hidden by the inherited one.
        const AnnuairePostes annuaire = lire(R"({"cabinets": [{"cabinet": "A", "nox": )" + c.nox + "}]}");
        ASSERT_EQ(annuaire.cabinets.size(), 1u);
        EXPECT_EQ(annuaire.cabinets[0].nox, c.attendu);
    }
}

TEST(Annuaire, MembresLimitesA500) {
    json::Valeur membres = json::Valeur::array();
    for (int i = 0; i < 502; ++i) membres.push_back({{"id", std::string("m").append(std::to_string(i))}, {"nom", "N"}});
    // An unusable entry placed first shows that the limit of 500 counts members kept, not entries
    // read: m0 to m499 remain, and m500 and m501 are cut.
    membres.insert(membres.begin(), json::Valeur{{"nom", "sans id"}});
    const auto annuaire =
        lire_annuaire_postes(json::Valeur{{"cabinets", {{{"cabinet", "A"}, {"membres", membres}}}}});
    ASSERT_TRUE(annuaire);
    ASSERT_EQ(annuaire->cabinets[0].membres.size(), 500u);
    EXPECT_EQ(annuaire->cabinets[0].membres.back().id, "m499");
}

TEST(Annuaire, NumerosDesContacts) {
    struct Cas {
        std::string contact;
        std::vector<NumeroContact> attendus;
    };
    // Numbers are compared after cleaning, so "06 92 12 34 56" and "0692123456" make one entry
    // that keeps the kind of the first one seen. "nature" gives a kind to bare strings in the
    // list. Entries with fewer than two digits, such as "+", "1" and "+1", are dropped, and at
    // most four numbers are kept. "+33612" and "0033612" count as different because no prefix
    // conversion is done.
    const Cas cas[] = {
        {R"({"numeros": ["06 92 12 34 56"], "portable": "0692123456", "nature": "portable"})",
         {{"Portable", "0692123456"}}},
        {R"({"numeros": ["06 92 12 34 56"], "portable": "0692123456"})", {{"", "0692123456"}}},
        {R"({"numeros": ["0262"], "nature": "fixe"})", {{"Fixe", "0262"}}},
        {R"({"numeros": [{"numero": "0262", "type": "Bureau"}, {"numero": 262}, {"libelle": "x"}, "+", "1", "+1"]})",
         {{"Bureau", "0262"}}},
        {R"({"mobile": "0692", "fixe": "0262", "telephone": "0263", "numero": "0264"})",
         {{"Portable", "0692"}, {"Fixe", "0262"}, {"Téléphone", "0263"}, {"", "0264"}}},
        {R"({"numeros": ["01", "02", "03", "04", "05"]})", {{"", "01"}, {"", "02"}, {"", "03"}, {"", "04"}}},
        {R"({"numeros": ["+33 6 12", "0033612"]})", {{"", "+33612"}, {"", "0033612"}}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.contact);
        json::Valeur contact = analyser(c.contact);
        // The name is added here so that each case only has to carry the number fields under test.
        contact["nom"] = "Contact";
        const auto annuaire = lire_annuaire_postes(json::Valeur{{"contacts", json::Valeur::array({contact})}});
        ASSERT_TRUE(annuaire);
        ASSERT_EQ(annuaire->contacts.size(), 1u);
        EXPECT_EQ(annuaire->contacts[0].numeros, c.attendus);
    }
}

TEST(Annuaire, Contacts) {
    const AnnuairePostes annuaire = lire(R"({
      "cabinets": [
        {"nom": "Cabinet Payet", "contacts": [
          {"nom": "Notaire", "role": "Conseil", "numero": "0262", "agences": ["Nord"], "cible": "not aire"},
          {"nom": "Sans moyen", "cible": "un id invalide"},
          {"libelle": "Standard", "cible": "std-1", "cabinet": "Autre"}
        ]},
        {"nom": "Cabinet Sud", "contacts": [{"name": "Sud", "numero": "0263"}]}
      ],
      "contacts": {"contacts": [{"nom": "Général", "telephone": "0264"}], "liste": [{"nom": "Liste", "numero": "0265"}]}
    })");
    // "Sans moyen" has neither a number nor a valid target and is dropped. "Liste" is ignored
    // because the wrapper object already has a "contacts" key. Four remain, the offices' contacts
    // first.
    ASSERT_EQ(annuaire.contacts.size(), 4u);
    // The invalid target "not aire" is cleared, but the number is enough to keep the contact.
    EXPECT_EQ(annuaire.contacts[0],
              (ContactAnnuaire{"Notaire", "Conseil", {{"", "0262"}}, {"Nord"}, "Cabinet Payet", std::nullopt}));
    // A target alone is also enough to keep a contact, and its own "cabinet" overrides the office
    // it was listed under.
    EXPECT_EQ(annuaire.contacts[1], (ContactAnnuaire{"Standard", std::nullopt, {}, {}, "Autre", "std-1"}));
    EXPECT_EQ(annuaire.contacts[2].cabinet, "Cabinet Sud");
    // Directory-wide contacts default to the first office kept.
    EXPECT_EQ(annuaire.contacts[3].nom, "Général");
    EXPECT_EQ(annuaire.contacts[3].cabinet, "Cabinet Payet");

    // "liste" is read only when "contacts" is absent from the wrapper. A "contacts" key holding
    // null still counts as present and yields no contact.
    EXPECT_EQ(noms_contacts(lire(R"({"contacts": {"liste": [{"nom": "Liste", "numero": "0265"}]}})")),
              std::vector<std::string>{"Liste"});
    EXPECT_EQ(noms_contacts(lire(R"({"contacts": {"contacts": null, "liste": [{"nom": "Liste", "numero": "0265"}]}})")),
              std::vector<std::string>{});
    // With no office to default to, the contact is kept with an empty office name.
    const auto sans_cabinet = lire(R"({"contacts": [{"nom": "Seul", "numero": "0265"}]})");
    ASSERT_EQ(sans_cabinet.contacts.size(), 1u);
    EXPECT_EQ(sans_cabinet.contacts[0].cabinet, "");
}

TEST(Annuaire, ContactsLimitesA200) {
    json::Valeur cabinet = {{"cabinet", "A"}, {"contacts", json::Valeur::array()}};
    json::Valeur generaux = json::Valeur::array();
    for (int i = 0; i < 150; ++i) cabinet["contacts"].push_back({{"nom", std::string("c").append(std::to_string(i))}, {"numero", "0262"}});
    for (int i = 0; i < 100; ++i) generaux.push_back({{"nom", std::string("g").append(std::to_string(i))}, {"numero", "0262"}});
    // The limit of 200 is shared, and office contacts use it up first: 150 of them leave room for
    // 50 directory-wide ones, so index 150 is g0 and index 199 is g49.
    const auto annuaire = lire_annuaire_postes(json::Valeur{{"cabinets", {cabinet}}, {"contacts", generaux}});
    ASSERT_TRUE(annuaire);
    ASSERT_EQ(annuaire->contacts.size(), 200u);
    EXPECT_EQ(annuaire->contacts[149].nom, "c149");
    EXPECT_EQ(annuaire->contacts[150].nom, "g0");
    EXPECT_EQ(annuaire->contacts[199].nom, "g49");
}

TEST(Annuaire, SortieEtAvertissements) {
    struct Cas {
        std::string simultanes;
        std::optional<std::uint32_t> attendu;
    };
    // Only JSON integers from 1 to 1000 are accepted. "2.0" is refused because it is written as a
    // floating-point number, and the largest unsigned 64-bit value must be rejected rather than
    // wrap into the 32-bit result.
    const Cas cas[] = {{"0", std::nullopt}, {"1", 1u},           {"1000", 1000u}, {"1001", std::nullopt},
                       {"2.5", std::nullopt}, {"2.0", std::nullopt}, {R"("5")", std::nullopt}, {"-3", std::nullopt},
                       {"18446744073709551615", std::nullopt}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.simultanes);
        EXPECT_EQ(lire(R"({"sortie": {"simultanesMax": )" + c.simultanes + "}}").sortie.simultanesMax, c.attendu);
    }

    const AnnuairePostes annuaire = lire(R"({
      "version": " 2025-03 ",
      "sortie": {"parDefaut": "e1", "actifs": false, "lignes": [
        {"etablissement": "e1", "agence": "Nord", "numeroPresente": "0262"},
        {"agence": "sans établissement"},
        {"etablissement": "e2", "disponible": true, "cabinetPresente": true, "urgencePresente": "0263",
         "adresseUrgence": "1 rue du Port"},
        {"etablissement": "e3", "disponible": "oui"}
      ]}
    })");
    EXPECT_EQ(annuaire.version, "2025-03");
    EXPECT_EQ(annuaire.sortie.parDefaut, "e1");
    EXPECT_EQ(annuaire.sortie.actifs, false);
    // The line without an "etablissement" is dropped, and the other three keep their order.
    ASSERT_EQ(annuaire.sortie.lignes.size(), 3u);
    // A missing "disponible" means available, but a value that is present and not a boolean, such
    // as e3's "oui", means unavailable.
    EXPECT_EQ(annuaire.sortie.lignes[0],
              (LigneSortante{"e1", "Nord", "", "0262", true, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(annuaire.sortie.lignes[1],
              (LigneSortante{"e2", "", "", std::nullopt, true, "0263", "1 rue du Port", true}));
    EXPECT_FALSE(annuaire.sortie.lignes[2].disponible);
    EXPECT_EQ(lire(R"({"sortie": []})").sortie, SortiePoste{});
    // "actifs" has three states: an unreadable value stays empty and is not turned into false.
    EXPECT_EQ(lire(R"({"sortie": {"actifs": "non"}})").sortie.actifs, std::nullopt);

    json::Valeur avertissements = json::Valeur::array();
    // The number is skipped before the limit of 20 is applied, so the warnings kept run from a0 to
    // a19.
    avertissements.push_back(3);
    for (int i = 0; i < 25; ++i) avertissements.push_back("a" + std::to_string(i));
    const auto limites = lire_annuaire_postes(json::Valeur{{"avertissements", avertissements}});
    ASSERT_TRUE(limites);
    ASSERT_EQ(limites->avertissements.size(), 20u);
    EXPECT_EQ(limites->avertissements.front(), "a0");
    EXPECT_EQ(limites->avertissements.back(), "a19");
}

TEST(Annuaire, StunEtChiffrement) {
    struct Cas {
        std::string reseau;
        std::optional<std::string> attendu;
    };
    // The address is trimmed, needs the stun: or stuns: scheme with something after it, and may
    // not contain a space. The limit is 200 characters: "stun:" plus 195 letters passes, and one
    // more is refused outright, since a shortened address would name another host.
    const Cas cas[] = {
        {R"({"stun": " stun:stun.exemple:3478 "})", "stun:stun.exemple:3478"},
        {R"({"stun": "stuns:[::1]:5349"})", "stuns:[::1]:5349"},
        {R"({"stun": "stun:"})", std::nullopt},
        {R"({"stun": "turn:relais"})", std::nullopt},
        {R"({"stun": "stun:a b"})", std::nullopt},
        {R"({"stun": "stun:)" + std::string(195, 'a') + R"("})", "stun:" + std::string(195, 'a')},
        {R"({"stun": "stun:)" + std::string(196, 'a') + R"("})", std::nullopt},
        {R"({"stun": 3478})", std::nullopt},
        {R"("stun:a")", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.reseau);
        const json::Valeur valeur = analyser(R"({"reseau": )" + c.reseau + "}");
        EXPECT_EQ(lire_stun_configuration(valeur), c.attendu);
        // The standalone reader and the full directory reader must agree on each case.
        EXPECT_EQ(lire_annuaire_postes(valeur)->stun, c.attendu);
    }

    // The unknown key "autre" is tolerated. Missing required fields or a negative version void the
    // whole block, so no half-filled encryption settings come out. An array is refused even when
    // it lists the values by position.
    const std::string bloc =
        R"({"version": 1, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite", "mediaenc": "srtp-mand", "autre": 1})";
    const auto annuaire = lire(R"({"chiffrement": )" + bloc + "}");
    ASSERT_TRUE(annuaire.chiffrement);
    EXPECT_EQ(annuaire.chiffrement->mediaenc, "srtp-mand");
    EXPECT_FALSE(lire(R"({"chiffrement": {"version": 1, "serveur": "s"}})").chiffrement);
    EXPECT_FALSE(lire(R"({"chiffrement": {"version": -1, "transport": "tls", "serveur": "s", "uri": "u", "verification": "v", "mediaenc": "m"}})").chiffrement);
    EXPECT_FALSE(lire(R"({"chiffrement": [1, "tls", "s", "u", "v", "", "", "m"]})").chiffrement);
}

// Used by the last two tests. Changing a value here can also change the text compared with the
// expected cache file.
const char* const REPONSE_RELAIS = R"({
      "version": "2025-03",
      "cabinets": [{"cabinet": "Cabinet Payet", "organisation": "org-1", "nox": "3000", "enregistrement": "demande",
                    "postes": [{"cible": "p12", "nom": "Accueil", "agences": ["Nord"]}],
                    "membres": [{"id": "m1", "nom": "Léa", "poste": "p12", "joignable": true}],
                    "contacts": [{"nom": "Notaire", "portable": "0692123456", "agences": []}]},
                   {"cabinet": "Cabinet Sud"}],
      "sortie": {"parDefaut": "e1", "lignes": [{"etablissement": "e1", "numeroPresente": "0262"}], "simultanesMax": 2},
      "avertissements": ["Ligne en maintenance"],
      "reseau": {"stun": "stun:stun.exemple"},
      "chiffrement": {"version": 1, "transport": "tls", "serveur": "s", "uri": "u", "verification": "autorite",
                      "mediaenc": "srtp-mand"}
    })";

// Where each value of a document stands, the document itself included.
void lister_chemins(const json::Valeur& valeur, const json::Valeur::json_pointer& ici,
                    std::vector<json::Valeur::json_pointer>& chemins) {
    // The parent is listed before its children, so {"a": [1]} gives the root, /a and /a/0. The
    // root path lets a caller replace the whole document.
    chemins.push_back(ici);
    if (valeur.is_object())
        for (const auto& [cle, membre] : valeur.items()) lister_chemins(membre, ici / cle, chemins);
    if (valeur.is_array())
        for (std::size_t i = 0; i < valeur.size(); ++i) lister_chemins(valeur[i], ici / i, chemins);
}

// Both readers are total: any value of any kind anywhere gives a result, never an exception.
TEST(Annuaire, ToutGenreDeValeurPartout) {
    // Negative, large unsigned and fractional numbers appear separately because the JSON library
    // stores them as different number types. The array and the object cover containers appearing
    // where a plain value is expected.
    const json::Valeur sortes[] = {nullptr, true, -1, 18446744073709551615u, 1.5, "  a\tb ",
                                   json::Valeur::array({1, "a", nullptr}), json::Valeur{{"nom", 1}}};
    const json::Valeur reponse = analyser(REPONSE_RELAIS);
    AnnuaireGarde garde;
    garde.annuaire = lire_annuaire_postes(reponse);
    const json::Valeur fichier = json::valeur(garde);
    // Both shapes go through both readers, so each reader also meets documents laid out for the
    // other.
    for (const json::Valeur* base : {&reponse, &fichier}) {
        std::vector<json::Valeur::json_pointer> chemins;
        lister_chemins(*base, json::Valeur::json_pointer(), chemins);
        for (const auto& chemin : chemins) {
            for (const auto& sorte : sortes) {
                SCOPED_TRACE(chemin.to_string() + " = " + json::ecrire(sorte));
                // A fresh copy each time keeps the fault to one place. The paths were collected
                // from this same base, so each one exists in the copy.
                json::Valeur change = *base;
                change[chemin] = sorte;
                EXPECT_NO_THROW(lire_annuaire_postes(change));
                EXPECT_NO_THROW(coffre::enregistrements::lire_annuaire_garde(json::ecrire(change)));
            }
        }
    }
}

// The cache file: written from the relay's directory, then read back at the next start.
TEST(Annuaire, FichierAnnuaire) {
    AnnuaireGarde garde;
    garde.annuaire = lire(REPONSE_RELAIS);
    // The version is held both in the directory and beside it, so it is copied from the directory
    // just read. The quotes in the etag below are part of its value and must survive JSON
    // escaping.
    garde.version = garde.annuaire->version;
    garde.etag = "\"e-1\"";
    garde.schema = SCHEMA_ANNUAIRE;

    faux::DossierTemporaire dossier;
    const auto fichier = dossier / "annuaire-standard.json";
    ASSERT_TRUE(coffre::enregistrements::ecrire_annuaire_garde(fichier, garde));
    // Binary mode prevents newline translation, so the text checked is exactly what was written to
    // disk.
    std::ifstream entree(fichier, std::ios::binary);
    const std::string texte{std::istreambuf_iterator<char>(entree), std::istreambuf_iterator<char>()};
    // The round trip below would still pass if writer and reader changed format together. Checking
    // against a stored text also pins the format itself, on which files already on disk depend.
    faux::verifier_attendu("standard/modeles/attendu/annuaire-standard.json", texte);
    EXPECT_EQ(coffre::enregistrements::lire_annuaire_garde(texte), garde);
}

}  // namespace
}  // namespace quorlin::standard::modeles::annuaire
