/*
 * Checks how the settings are written, read back, loaded at start-up and changed from the page. A
 * document written by enregistrer_reglages is compared with an expected file and read again; the
 * reader is held to exact messages. The start-up tests put a file in a temporary folder, run
 * reglages_demarrage with an in-memory vault, then compare the settings returned, the file left on
 * disk and the vault's entries. The page tests merge a partial JSON value into the current
 * settings and read the whole back, so they rely on the reader rules tested first.
 */
#include "coffre/reglages.hpp"

#include "faux/attendu.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace quorlin::coffre::reglages {
namespace {

namespace fs = std::filesystem;
namespace json = commun::json;
using namespace std::chrono_literals;
using commun::temps::Instant;

// Answers nullopt when the file cannot be opened, so that a missing file and an empty one compare
// as different.
std::optional<std::string> lire_fichier(const fs::path& chemin) {
    std::ifstream entree(chemin, std::ios::binary);
    if (!entree) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>(entree), std::istreambuf_iterator<char>()};
}

void ecrire_fichier(const fs::path& chemin, std::string_view contenu) {
    std::ofstream(chemin, std::ios::binary).write(contenu.data(), static_cast<std::streamsize>(contenu.size()));
}

Instant instant(std::string_view rfc3339) { return commun::temps::lire_rfc3339(rfc3339).valeur(); }

// Leaves the other members at their defaults, as the reader does for an entry that gives only nom
// and numero.
Destinataire destinataire(std::string nom, std::string numero) {
    Destinataire d;
    d.nom = std::move(nom);
    d.numero = std::move(numero);
    return d;
}

// What an otherwise default document reads as when it does not name demarrageAutoImpose: the mark
// is then false, whereas reglages_par_defaut carries it as true. Start-up relies on that
// difference to recognise a file to which the launch rule has not been applied.
Reglages sans_marque() {
    Reglages r;
    r.demarrageAutoImpose = false;
    return r;
}

// Every member away from its default, with the texts the writer must escape.
Reglages reglages_complets() {
    Reglages r;
    r.theme = Theme::Sombre;
    r.enregistrement = PolitiqueEnregistrement::Demande;
    r.supprimerApresEnvoi = false;
    r.numeroNox = "0692000001";
    r.ouvrirFicheAutomatiquement = true;
    r.notifications = false;
    r.demarrerAvecWindows = false;
    r.miniToujoursDessus = false;
    r.raccourcis.decrocher = "Ctrl+Shift+D";
    r.peripheriques = {"hw:1,0", std::nullopt, ""};
    r.indicatif = "+33";
    r.favoris = {{"Hélène \"Lena\"\tBoyer", "0612345678"}, {"Accueil", "sip:accueil@standard.exemple"}};
    r.miseAJourAuto = false;
    // 4294967295 is the largest value an unsigned 32-bit keepalive can hold; the Lecture test
    // shows the next one refused.
    r.reseau = {"stun:stun.exemple:3478", "turn:relais.exemple", "poste12", "encore-ici", true, 4294967295u};
    r.renvoi = "0262000000";
    r.nePasDeranger = true;
    r.nePasDerangerJusqua = instant("2025-03-15T14:30:00.25Z");
    r.mobileRenvoi = "0692111111";
    r.renvoiMobileSiSansReponse = true;
    r.volumeSonnerie = 150;
    r.gainMicro = -12;
    Destinataire poste{"Poste 12", "sip:12@standard.exemple", GenreDestinataire::Poste, "Nord", "Cabinet Payet",
                       "org-1", true, false,
                       StatutDestinataire{"En rendez-vous", "occupe", std::nullopt, "2025-03-15T16:00:00+04:00",
                                          std::nullopt}};
    r.annuaireTransfert = {destinataire("Agence Nord", "0262101010"), poste};
    r.identificationAppelant = false;
    r.adresseIdentification = "https://cabinet.exemple:8443";
    r.ligneSortante = "etab-2";
    r.presence = "absent";
    // A raw control character is not allowed inside a JSON string, so the writer has to escape 1f.
    r.presenceNote = "Retour \x1f lundi";
    r.presenceJusqua = "2025-03-17T08:00:00+04:00";
    r.sonnerieMotif = "douce";
    r.heuresCalmes = {true, "22:30", "06:45"};
    r.grandTexte = true;
    r.doubleAppel = false;
    return r;
}

// The round trip at the end relies on reglages_complets: a member the writer or the reader forgot
// would come back at its default and break the equality. A new member therefore has to be given a
// value there and in the expected documents.
TEST(Reglages, DocumentsEcritsOctetPourOctetEtRelus) {
    struct Cas {
        const char* attendu;
        Reglages reglages;
    };
    const Cas cas[] = {
        {"coffre/attendu/reglages-defaut.json", reglages_par_defaut()},
        {"coffre/attendu/reglages-complet.json", reglages_complets()},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.attendu);
        faux::DossierTemporaire dossier;
        ASSERT_TRUE(enregistrer_reglages(dossier / "reglages.json", c.reglages));
        // The text goes through reglages.tmp, which is then renamed; nothing of it should remain
        // after a success.
        EXPECT_FALSE(fs::exists(dossier / "reglages.tmp"));
        const auto texte = lire_fichier(dossier / "reglages.json");
        ASSERT_TRUE(texte);
        faux::verifier_attendu(c.attendu, *texte);
        auto relus = lire_reglages(*texte);
        ASSERT_TRUE(relus) << relus.erreur().texte();
        EXPECT_EQ(relus.valeur(), c.reglages);
    }
}

TEST(Reglages, Lecture) {
    using Verif = std::function<void(const Reglages&)>;
    struct Cas {
        std::string texte;
        std::string erreur;  // the reader's message; empty when the document reads
        Verif verifier = {};
    };
    // Captures a copy: the expected value must outlive this call, since the check runs later from
    // the table.
    const auto vaut = [](Reglages attendu) { return [attendu](const Reglages& r) { EXPECT_EQ(r, attendu); }; };
    // Starts from sans_marque because the documents in these cases do not name the mark.
    const auto avec = [](std::function<void(Reglages&)> changer) {
        Reglages attendu = sans_marque();
        changer(attendu);
        return [attendu](const Reglages& r) { EXPECT_EQ(r, attendu); };
    };
    // A record is read from an object or from an array of its values in order: an array holding
    // only clair sets the first member, theme. Four shortcuts in an object leave the fifth at
    // Ctrl+Alt+T, but three in an array are refused, and so is an object without muet. Null clears
    // an optional member such as ligneSortante and is refused for renvoi or favoris. Numbers are
    // not converted: volumeSonnerie refuses 70.0, which is not an integer, and 300, which does not
    // fit in 8 bits.
    const Cas cas[] = {
        {"", "EOF while parsing a value"},
        {"pas du json", "expected value"},
        {"\xEF\xBB\xBF{}", "expected value"},
        {"{} {}", "trailing characters"},
        {"{\"theme\": \"clair\",}", "trailing comma"},
        {"{}", "", vaut(sans_marque())},
        {"[]", "", vaut(sans_marque())},
        {" \t\r\n{}\n", "", vaut(sans_marque())},
        {R"(["clair"])", "", avec([](Reglages& r) { r.theme = Theme::Clair; })},
        // Unknown keys at any level, with any well-formed value.
        {R"({"ancien": {"a": [1, 2.5, {"b": null}]}, "reseau": {"autre": true}, "favoris": [{"nom": "A", "numero": "1", "x": []}]})",
         "", avec([](Reglages& r) { r.favoris = {{"A", "1"}}; })},
        {R"({"raccourcis": {"decrocher": "A", "raccrocher": "B", "muet": "C", "composer": "D"}})", "",
         avec([](Reglages& r) { r.raccourcis = {"A", "B", "C", "D", "Ctrl+Alt+T"}; })},
        {R"({"raccourcis": {"decrocher": "A", "raccrocher": "B", "composer": "D"}})", "missing field `muet`"},
        {R"({"raccourcis": ["A", "B", "C"]})", "invalid length 3, expected struct Raccourcis with 5 elements"},
        {R"({"raccourcis": null})", "invalid type: null, expected struct Raccourcis"},
        {R"({"volumeSonnerie": 300})", "invalid value: integer `300`, expected u8"},
        {R"({"volumeSonnerie": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"volumeSonnerie": 150})", "", avec([](Reglages& r) { r.volumeSonnerie = 150; })},
        {R"({"volumeSonnerie": 70.0})", "invalid type: floating point `70.0`, expected u8"},
        {R"({"gainMicro": -128})", "", avec([](Reglages& r) { r.gainMicro = -128; })},
        {R"({"gainMicro": -129})", "invalid value: integer `-129`, expected i8"},
        {R"({"reseau": {"keepalive": 30.5}})", "invalid type: floating point `30.5`, expected u32"},
        {R"({"reseau": {"keepalive": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"theme": "Sombre"})", "unknown variant `Sombre`, expected one of `systeme`, `clair`, `sombre`"},
        {R"({"theme": "sombre"})", "", avec([](Reglages& r) { r.theme = Theme::Sombre; })},
        {R"({"theme": {"clair": null}})", "", avec([](Reglages& r) { r.theme = Theme::Clair; })},
        {R"({"theme": {}})", "invalid value: map, expected map with a single key"},
        {R"({"theme": null})", "invalid type: null, expected string or map"},
        {R"({"enregistrement": {"toujours": null}})", "",
         avec([](Reglages& r) { r.enregistrement = PolitiqueEnregistrement::Toujours; })},
        {R"({"ligneSortante": null, "presenceNote": null})", "", vaut(sans_marque())},
        {R"({"renvoi": null})", "invalid type: null, expected a string"},
        {R"({"favoris": null})", "invalid type: null, expected a sequence"},
        {R"({"notifications": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"theme": "clair", "theme": "clair"})", "duplicate field `theme`"},
        {R"({"reseau": {"ice": true, "ice": true}})", "duplicate field `ice`"},
        {R"({"nePasDerangerJusqua": "2025-03-15T16:30:00+02:00"})", "",
         avec([](Reglages& r) { r.nePasDerangerJusqua = instant("2025-03-15T14:30:00Z"); })},
        {R"({"nePasDerangerJusqua": null})", "", vaut(sans_marque())},
        {R"({"nePasDerangerJusqua": "2025-03-15"})", "premature end of input"},
        {R"({"nePasDerangerJusqua": 5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {R"({"peripheriques": {"micro": "m"}})", "", avec([](Reglages& r) { r.peripheriques.micro = "m"; })},
        {R"({"peripheriques": [null, "h", null]})", "",
         avec([](Reglages& r) { r.peripheriques.hautParleur = "h"; })},
        {R"({"peripheriques": [null, "h"]})", "invalid length 2, expected struct ChoixPeripheriques with 3 elements"},
        {R"({"peripheriques": null})", "invalid type: null, expected struct ChoixPeripheriques"},
        {R"({"favoris": [{"nom": "A"}]})", "missing field `numero`"},
        {R"({"favoris": [["A", "1"], ["B", "2", "3"]]})", "invalid length 3, expected fewer elements in array"},
        {R"({"heuresCalmes": {"actif": true}})", "",
         avec([](Reglages& r) { r.heuresCalmes = {true, "20:00", "07:00"}; })},
        {R"({"annuaireTransfert": [{"nom": "A", "numero": "1", "statut": {}}]})", "", avec([](Reglages& r) {
             r.annuaireTransfert = {destinataire("A", "1")};
             // An empty statut object gives a status that is present with default members, which
             // is not the same as no status.
             r.annuaireTransfert[0].statut = StatutDestinataire{};
         })},
        {R"({"annuaireTransfert": [{"nom": "A", "numero": "1", "genre": "Poste"}]})",
         "unknown variant `Poste`, expected one of `conseiller`, `agence`, `poste`, `contact`"},
        {R"({"annuaireTransfert": [{"numero": "1"}]})", "missing field `nom`"},
        {R"({"demarrageAutoImpose": true})", "", vaut(reglages_par_defaut())},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        auto lus = lire_reglages(c.texte);
        // A case without an error must provide verifier: calling an empty std::function throws.
        if (c.erreur.empty()) {
            ASSERT_TRUE(lus) << lus.erreur().texte();
            c.verifier(lus.valeur());
        } else {
            ASSERT_FALSE(lus);
            EXPECT_EQ(lus.erreur().message, c.erreur);
        }
    }
}

TEST(Reglages, FormeTableauDuRecord) {
    const json::Valeur objet = json::valeur(reglages_complets());
    json::Valeur valeurs = json::Valeur::array();
    // The array is built from the object's own order, so this holds only while the writer emits
    // the members in the order the reader expects them.
    for (const auto& [cle, v] : objet.items()) valeurs.push_back(v);
    auto lus = lire_reglages(json::ecrire(valeurs));
    ASSERT_TRUE(lus) << lus.erreur().texte();
    EXPECT_EQ(lus.valeur(), reglages_complets());

    // The record has 33 members; one more value makes 34, the length the message reports.
    valeurs.push_back(true);
    lus = lire_reglages(json::ecrire(valeurs));
    ASSERT_FALSE(lus);
    EXPECT_EQ(lus.erreur().message, "invalid length 34, expected fewer elements in array");
}

TEST(Reglages, ErreurPlaceeDansLeTexte) {
    auto lus = lire_reglages("{\n  \"theme\": \"clair\",\n  \"theme\": \"clair\"\n}");
    ASSERT_FALSE(lus);
    EXPECT_EQ(lus.erreur().texte(), "duplicate field `theme` at line 3 column 9");
}

TEST(Reglages, CleInconnueOublieeALaReecriture) {
    auto lus = lire_reglages(R"({"ancien": 1, "theme": "clair", "reseau": {"vieux": "x"}})");
    ASSERT_TRUE(lus);
    // Only known members are kept when reading, so unknown keys disappear at the next write, at
    // the top level and inside reseau alike.
    const std::string texte = json::ecrire_joli(lus.valeur());
    EXPECT_EQ(texte.find("ancien"), std::string::npos);
    EXPECT_EQ(texte.find("vieux"), std::string::npos);
}

TEST(Reglages, EchecDEcritureGardeLeDocumentPrecedent) {
    faux::DossierTemporaire dossier;
    const fs::path fichier = dossier / "reglages.json";
    ASSERT_TRUE(enregistrer_reglages(fichier, reglages_par_defaut()));
    const auto avant = lire_fichier(fichier);
    // A folder in the way of reglages.tmp makes the write fail before the rename.
    fs::create_directories(dossier / "reglages.tmp" / "occupe");
    // reglages.json is replaced only by the rename, so a failure on the temporary file leaves the
    // former document whole.
    EXPECT_FALSE(enregistrer_reglages(fichier, reglages_complets()));
    EXPECT_EQ(lire_fichier(fichier), avant);
}

// ----- Start-up ----------------------------------------------------------------------------

TEST(ReglagesDemarrage, FichierAbsent) {
    faux::DossierTemporaire dossier;
    faux::CoffreMemoire coffre;
    EXPECT_EQ(reglages_demarrage(dossier / "reglages.json", coffre), reglages_par_defaut());
    // The defaults carry the mark and no password: nothing to write.
    EXPECT_FALSE(fs::exists(dossier / "reglages.json"));
    EXPECT_TRUE(coffre.entrees().empty());
}

// A document that does not read is left as it is at start; the first write over it keeps it
// beside, under the next free copy's name.
TEST(ReglagesDemarrage, FichierIllisibleGardeJusquALaPremiereEcriture) {
    // Each content fails differently: nothing to parse, not JSON, a byte order mark, valid JSON
    // with a value out of range, and text after the document. Start-up treats them alike.
    const std::string contenus[] = {"", "pas du json", "\xEF\xBB\xBF{}", R"({"volumeSonnerie": 300})",
                                    R"({"theme": "clair"} x)"};
    for (const auto& contenu : contenus) {
        SCOPED_TRACE(contenu);
        faux::DossierTemporaire dossier;
        faux::CoffreMemoire coffre;
        ecrire_fichier(dossier / "reglages.illisible", "un ancien fichier");
        ecrire_fichier(dossier / "reglages.json", contenu);
        EXPECT_EQ(reglages_demarrage(dossier / "reglages.json", coffre), reglages_par_defaut());
        // Start-up keeps the content on disk although it answers the defaults; without this, one
        // bad character would cost the user the rest of their settings.
        EXPECT_EQ(lire_fichier(dossier / "reglages.json"), contenu);
        EXPECT_FALSE(fs::exists(dossier / "reglages-2.illisible"));

        ASSERT_TRUE(enregistrer_reglages(dossier / "reglages.json", reglages_complets()));
        EXPECT_EQ(lire_reglages(lire_fichier(dossier / "reglages.json").value_or("")).valeur(), reglages_complets());
        // The earlier copy is kept; this one takes the next number.
        EXPECT_EQ(lire_fichier(dossier / "reglages.illisible"), "un ancien fichier");
        EXPECT_EQ(lire_fichier(dossier / "reglages-2.illisible"), contenu);
        // A document that reads is simply replaced.
        ASSERT_TRUE(enregistrer_reglages(dossier / "reglages.json", reglages_par_defaut()));
        EXPECT_FALSE(fs::exists(dossier / "reglages-3.illisible"));
    }
}

TEST(ReglagesDemarrage, FichierQuiNePeutEtreLuMisDeCoteALEcriture) {
    faux::DossierTemporaire dossier;
    faux::CoffreMemoire coffre;
    // Makes reglages.json itself a folder, so that it exists but cannot be read as a file.
    fs::create_directories(dossier / "reglages.json" / "dedans");
    EXPECT_EQ(reglages_demarrage(dossier / "reglages.json", coffre), reglages_par_defaut());
    EXPECT_TRUE(fs::exists(dossier / "reglages.json" / "dedans"));
    ASSERT_TRUE(enregistrer_reglages(dossier / "reglages.json", reglages_par_defaut()));
    // The folder is moved aside with its content, which frees the name for the new document.
    EXPECT_TRUE(fs::exists(dossier / "reglages.illisible" / "dedans"));
    EXPECT_EQ(lire_reglages(lire_fichier(dossier / "reglages.json").value_or("")).valeur(), reglages_par_defaut());
}

TEST(ReglagesDemarrage, DemarrageAutomatiqueImposeUneFois) {
    struct Cas {
        std::string contenu;
        bool reecrit;
    };
    // Without the mark, start-up turns demarrerAvecWindows on, sets the mark and rewrites the
    // file, even when the document says false. Once the mark is true, a false is the user's
    // choice: it is kept and the file is not touched.
    const Cas cas[] = {
        {"{}", true},
        {R"({"demarrerAvecWindows": false})", true},
        {R"({"demarrerAvecWindows": false, "demarrageAutoImpose": false})", true},
        {R"({"demarrerAvecWindows": false, "demarrageAutoImpose": true})", false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.contenu);
        faux::DossierTemporaire dossier;
        faux::CoffreMemoire coffre;
        ecrire_fichier(dossier / "reglages.json", c.contenu);
        const Reglages r = reglages_demarrage(dossier / "reglages.json", coffre);
        EXPECT_TRUE(r.demarrageAutoImpose);
        // reecrit also gives the expected value: in the three rewritten cases the option is forced
        // to true, and in the last one the file's false stands.
        EXPECT_EQ(r.demarrerAvecWindows, c.reecrit);
        const auto apres = lire_fichier(dossier / "reglages.json");
        if (c.reecrit) {
            EXPECT_EQ(apres, json::ecrire_joli(r));
        } else {
            EXPECT_EQ(apres, c.contenu);
        }
    }
}

TEST(ReglagesDemarrage, MotDePasseTurnRangeDansLeCoffre) {
    const std::string masque(MASQUE_MOT_DE_PASSE);
    struct Cas {
        std::string mot_de_passe;
        bool coffre_refuse;
        bool dans_le_coffre;
        bool reste_dans_le_fichier;
    };
    // Accepted by the vault, the password leaves both memory and file. Refused, it stays in both,
    // so that it is not lost. The mask is not a password, so the vault gets no entry for it.
    const Cas cas[] = {
        {"s3cret", false, true, false},
        {"s3cret", true, false, true},
        {masque, false, false, true},  // dropped from memory; the file keeps it until the next write
        {"", false, false, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.mot_de_passe + (c.coffre_refuse ? " (coffre refuse)" : ""));
        faux::DossierTemporaire dossier;
        faux::CoffreMemoire coffre;
        if (c.coffre_refuse) coffre.echouer_ecriture();
        // The mark is already set, so the launch rule has nothing to write and a change to the
        // file can only come from moving the password.
        const std::string contenu = json::ecrire_joli(json::Valeur{
            {"demarrageAutoImpose", true},
            {"reseau", {{"turn", "turn:relais.exemple"}, {"turnMotDePasse", c.mot_de_passe}}}});
        ecrire_fichier(dossier / "reglages.json", contenu);

        const Reglages r = reglages_demarrage(dossier / "reglages.json", coffre);
        EXPECT_EQ(r.reseau.turn, "turn:relais.exemple");
        EXPECT_EQ(r.reseau.turnMotDePasse, c.coffre_refuse ? c.mot_de_passe : "");
        const auto entrees = coffre.entrees();
        const auto entree = entrees.find("turn-mot-de-passe");
        if (c.dans_le_coffre) {
            ASSERT_NE(entree, entrees.end());
            EXPECT_EQ(entree->second, c.mot_de_passe);
        } else {
            EXPECT_EQ(entree, entrees.end());
        }
        const auto fichier = lire_fichier(dossier / "reglages.json");
        ASSERT_TRUE(fichier);
        if (c.reste_dans_le_fichier) {
            EXPECT_EQ(*fichier, contenu);
        } else if (c.dans_le_coffre) {
            // The member itself is gone from the document, not just its value; reading it back
            // still gives the settings returned at start-up.
            EXPECT_EQ(fichier->find("turnMotDePasse"), std::string::npos);
            EXPECT_EQ(lire_reglages(*fichier).valeur(), r);
        }
    }
}

TEST(ReglagesDemarrage, MotDePasseRefuseRetenteAuDemarrageSuivant) {
    faux::DossierTemporaire dossier;
    faux::CoffreMemoire coffre;
    const fs::path fichier = dossier / "reglages.json";
    // No mark: the launch rule writes the file first, still with the password.
    ecrire_fichier(fichier, R"({"reseau": {"turnMotDePasse": "s3cret"}})");
    coffre.echouer_ecriture();
    Reglages r = reglages_demarrage(fichier, coffre);
    EXPECT_EQ(r.reseau.turnMotDePasse, "s3cret");
    // The rewritten file is the only lasting copy at this point: dropping the password from it
    // while the vault refuses would lose it at exit.
    EXPECT_EQ(lire_reglages(*lire_fichier(fichier)).valeur().reseau.turnMotDePasse, "s3cret");

    coffre.echouer_ecriture(std::nullopt);
    // The first start set the mark in the file, so the second one rewrites it only because the
    // vault has now taken the password.
    r = reglages_demarrage(fichier, coffre);
    EXPECT_EQ(r.reseau.turnMotDePasse, "");
    EXPECT_EQ(coffre.entrees().at("turn-mot-de-passe"), "s3cret");
    EXPECT_EQ(lire_fichier(fichier)->find("s3cret"), std::string::npos);
}

// ----- Changes from the page ---------------------------------------------------------------

// The current settings of these cases: a chosen microphone and loudspeaker, two favourites.
Reglages courants() {
    Reglages r;
    r.peripheriques = {"micro-1", "hp-1", "sonnerie-1"};
    // Two entries, so that a list replaced by the page can be told from one merged with the
    // current values.
    r.favoris = {{"A", "1"}, {"B", "2"}};
    return r;
}

// Turns the current settings into JSON, merges the page's value into it and reads the result as a
// complete record. Members the page does not name keep their values, and the merged whole goes
// through type and range checks. The page text must be valid JSON, since the parse result is taken
// without a test.
commun::Resultat<Reglages> appliquer(const Reglages& actuels, std::string_view page) {
    json::Valeur valeur = valeur_reglages(actuels);
    json::fusionner_json(valeur, json::analyser(page).valeur());
    return reglages_depuis_valeur(std::move(valeur));
}

TEST(ReglagesPage, Changements) {
    struct Cas {
        std::string page;
        std::string erreur;  // empty when the change reads
        std::function<void(Reglages&)> changer = {};
    };
    // Objects merge member by member: naming decrocher leaves the other shortcuts alone. Arrays
    // replace what was there: an empty favoris clears both entries, and an array for raccourcis
    // must hold all five. Null is kept as a value instead of removing the key: it empties micro,
    // but is refused for gainMicro. An empty array as the whole page replaces the whole record,
    // which then reads as defaults without the mark, hence sans_marque.
    const Cas cas[] = {
        {R"({"theme": "sombre"})", "", [](Reglages& r) { r.theme = Theme::Sombre; }},
        {R"({"theme": {"clair": null}})", "", [](Reglages& r) { r.theme = Theme::Clair; }},
        {R"({"peripheriques": {"micro": null}})", "", [](Reglages& r) { r.peripheriques.micro.reset(); }},
        {R"({"raccourcis": {"decrocher": "Ctrl+D"}})", "", [](Reglages& r) { r.raccourcis.decrocher = "Ctrl+D"; }},
        {R"({"favoris": []})", "", [](Reglages& r) { r.favoris.clear(); }},
        {R"({"favoris": [{"nom": "C", "numero": "3"}]})", "", [](Reglages& r) { r.favoris = {{"C", "3"}}; }},
        {R"({"ligneSortante": "etab-1"})", "", [](Reglages& r) { r.ligneSortante = "etab-1"; }},
        {R"({"ligneSortante": null})", "", [](Reglages&) {}},
        {R"({"inconnu": [1, 2]})", "", [](Reglages&) {}},
        {R"({"nePasDerangerJusqua": "2026-03-01T08:00:00+02:00"})", "",
         [](Reglages& r) { r.nePasDerangerJusqua = instant("2026-03-01T06:00:00Z"); }},
        {R"({"reseau": {"keepalive": 30}})", "", [](Reglages& r) { r.reseau.keepalive = 30; }},
        {"[]", "", [](Reglages& r) { r = sans_marque(); }},
        {R"({"favoris": [{"nom": "C"}]})", "missing field `numero`"},
        {"null", "invalid type: null, expected struct Reglages"},
        {R"("sombre")", R"(invalid type: string "sombre", expected struct Reglages)"},
        {R"({"volumeSonnerie": 300})", "invalid value: integer `300`, expected u8"},
        {R"({"gainMicro": null})", "invalid type: null, expected i8"},
        {R"({"theme": "bleu"})", "unknown variant `bleu`, expected one of `systeme`, `clair`, `sombre`"},
        {R"({"theme": {"clair": null, "sombre": null}})", "invalid value: map, expected map with a single key"},
        {R"({"raccourcis": null})", "invalid type: null, expected struct Raccourcis"},
        {R"({"peripheriques": null})", "invalid type: null, expected struct ChoixPeripheriques"},
        {R"({"heuresCalmes": null})", "invalid type: null, expected struct HeuresCalmes"},
        {R"({"nePasDerangerJusqua": "demain"})", "input contains invalid characters"},
        {R"({"raccourcis": ["A"]})", "invalid length 1, expected struct Raccourcis with 5 elements"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.page);
        auto nouveaux = appliquer(courants(), c.page);
        // Error cases have no changer, so they must leave the loop before it is called.
        if (!c.erreur.empty()) {
            ASSERT_FALSE(nouveaux);
            EXPECT_EQ(nouveaux.erreur(), c.erreur);
            continue;
        }
        ASSERT_TRUE(nouveaux) << nouveaux.erreur();
        Reglages attendus = courants();
        c.changer(attendus);
        EXPECT_EQ(nouveaux.valeur(), attendus);
    }
}

TEST(ReglagesPage, ValeurEnUtcEtSansMotDePasseVide) {
    Reglages r;
    r.nePasDerangerJusqua = instant("2026-03-01T08:00:00.5+02:00");
    json::Valeur valeur = valeur_reglages(r);
    // The value is given in UTC with three decimals: 08:00:00.5 at +02:00 becomes 06:00:00.500Z.
    EXPECT_EQ(valeur["nePasDerangerJusqua"], "2026-03-01T06:00:00.500Z");
    EXPECT_FALSE(valeur["reseau"].contains("turnMotDePasse"));
    // The omitted password is nested in reseau, so it does not change the count of 33 top-level
    // members.
    EXPECT_EQ(valeur.size(), 33u);

    r.reseau.turnMotDePasse = "encore-ici";
    EXPECT_EQ(valeur_reglages(r)["reseau"]["turnMotDePasse"], "encore-ici");
}

TEST(ReglagesPage, MotDePasseTurnNomme) {
    struct Cas {
        const char* page;
        bool nomme;
    };
    // What counts is whether the password is given, not what it is worth. In the array form of
    // reseau it is the fourth value, so three values do not name it and four do.
    const Cas cas[] = {
        {R"({"theme": "clair"})", false},
        {R"({"reseau": {"stun": "stun:a"}})", false},
        {R"({"reseau": {"turnMotDePasse": ""}})", true},
        {R"({"reseau": {"turnMotDePasse": "s3cret"}})", true},
        {R"({"reseau": ["", "", ""]})", false},
        {R"({"reseau": ["", "", "", "s3cret"]})", true},
        {R"({"reseau": null})", false},
        {"null", false},
        {R"([])", false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(nomme_mot_de_passe_turn(json::analyser(c.page).valeur()), c.nomme);
    }
    // The record's own array form: reseau is its 15th value.
    json::Valeur tableau = json::valeur(reglages_par_defaut());
    json::Valeur valeurs = json::Valeur::array();
    for (auto& [cle, v] : tableau.items()) valeurs.push_back(v);
    EXPECT_FALSE(nomme_mot_de_passe_turn(valeurs));
    valeurs[14] = json::Valeur::array({"", "", "", "x"});
    EXPECT_TRUE(nomme_mot_de_passe_turn(valeurs));
}

TEST(ReglagesPage, Comparaisons) {
    // Device names are compared exactly: case and a trailing space count, and an absent name
    // differs from an empty one.
    const ChoixPeripheriques base{"Micro", std::nullopt, "s"};
    EXPECT_TRUE(memes_peripheriques(base, base));
    EXPECT_FALSE(memes_peripheriques(base, {"Micro", "", "s"}));
    EXPECT_FALSE(memes_peripheriques(base, {"micro", std::nullopt, "s"}));
    EXPECT_FALSE(memes_peripheriques(base, {"Micro ", std::nullopt, "s"}));

    Reseau reseau;
    reseau.keepalive = 30;
    EXPECT_TRUE(meme_reseau(reseau, reseau));
    EXPECT_FALSE(meme_reseau(reseau, Reseau{}));
    Reseau autre = reseau;
    // The password is part of the comparison, so changing it alone makes the network settings
    // different.
    autre.turnMotDePasse = "x";
    EXPECT_FALSE(meme_reseau(reseau, autre));
}

}  // namespace
}  // namespace quorlin::coffre::reglages
