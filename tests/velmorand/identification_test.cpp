// What the office service sends about clients, read as the page gets it: the identified caller,
// the caller card, search results, an exchange's thread and the office's members. Each table holds
// odd replies the service may send and what must come of them.

#include "coeur/noms.hpp"
#include "commun/journaliseur.hpp"
#include "faux/erreur_standard.hpp"
#include "velmorand/clients.hpp"
#include "velmorand/fiche.hpp"
#include "velmorand/identification.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorlin::velmorand::essai {
namespace {

using commun::json::Valeur;
namespace id = identification;

// Repeats motif as a whole, so n counts copies and not bytes: fois("é", 120) is 120 characters but
// 240 bytes in UTF-8. The length limits below are tested with it in both one-byte and two-byte
// letters, which shows whether a limit counts characters.
std::string fois(std::string_view motif, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += motif;
    return s;
}

// Parsing throws on malformed text, so this helper suits only well-formed replies. Readers that
// must cope with broken JSON, repeated keys or trailing text are given the raw string instead.
Valeur lu(std::string_view texte) { return Valeur::parse(texte); }

TEST(Identification, ClesApi) {
    // Blanks around the key are trimmed before it is checked; blanks inside it are not repaired,
    // as "ab cd" below shows.
    EXPECT_EQ(*id::valider_cle_api("  abc-123  "), "abc-123");
    EXPECT_TRUE(id::valider_cle_api(fois("a", 512)));
    // 512 characters pass and 513 do not, so the limit is inclusive. "clé" is far shorter than
    // that and is refused for its accented letter alone.
    for (const auto& refusee : {fois("a", 513), std::string("ab cd"), std::string("clé"), std::string("a\tb")})
        EXPECT_EQ(id::valider_cle_api(refusee).erreur(), id::CLE_ILLISIBLE) << refusee;
    // A key made only of blanks is empty once trimmed and gets its own error, not the one for
    // unreadable keys.
    EXPECT_EQ(id::valider_cle_api("   ").erreur(), id::CLE_VIDE);
}

TEST(Identification, TextesDesStatuts) {
    EXPECT_EQ(id::message_statut(401), "Clé d'API refusée par Velmorand (inconnue ou révoquée).");
    EXPECT_EQ(id::message_statut(429), "Trop d'identifications pour cette clé : réessayez dans une minute.");
    EXPECT_EQ(id::message_statut(404), "Adresse de l'API introuvable : utilisez l'adresse de Velmorand "
                                       "(https://velmorand.quorlin.re), pas celle du cabinet.");
    // A success, a redirect and an unlisted client error share the fallback text, so a status
    // without its own message still gives the page something to show. The cast is needed because
    // the table's int would narrow in the call.
    for (const int s : {200, 302, 418}) EXPECT_EQ(id::message_statut(static_cast<std::uint16_t>(s)), "Réponse inattendue de Velmorand.");
    EXPECT_EQ(id::message_statut(503), "Velmorand est momentanément indisponible.");
}

// A client record: strict texts, lenient lists, items tidied, cut and masked.
TEST(Identification, ClientAppelantToleré) {
    // One reply and what must come of it. When lisible is false the whole record is refused and
    // attendu is not looked at.
    struct Cas {
        const char* client;
        bool lisible;
        const char* attendu;  // the page's JSON, when readable
    };
    const std::string titre120 = fois("é", 120), titre121 = fois("é", 121);
    // Kept in a named string declared before the table, because a row stores its c_str(): the
    // string must outlive cas and stay unchanged while the rows are read.
    const std::string vide = R"({"nom":null,"prenom":null,"agence":null,"dernierContrat":null,"contrats":[],)"
                             R"("derniereActivite":null,"historique":[],"sujets":[],"url":null})";
    // A wrong type in nom refuses the record, while a list of the wrong type reads as empty. An
    // array is read by position. In the history, an id with a blank or an accent is dropped but
    // its item stays; an item with no title, or that is not an object, is skipped. Only the
    // boolean true in sante masks: the title is replaced, id, extrait and url go, the date stays.
    // A contract with nothing but a number is skipped, produit stands in for the type's label, and
    // a lone code "MRH" serves as its own label.
    const Cas cas[] = {
        {R"({"nom":3})", false, ""},
        {R"({"sujets":"x","historique":{},"contrats":7,"url":"  "})", true, vide.c_str()},
        {R"(["Payet","Léa"])", true,
         R"({"nom":"Payet","prenom":"Léa","agence":null,"dernierContrat":null,"contrats":[],"derniereActivite":null,)"
         R"("historique":[],"sujets":[],"url":null})"},
        {R"({"historique":[{"type":" appel ","libelle":"  Rappel   demandé ","date":"2024-05-02","id":"e-1:a.b",)"
         R"("extrait":"x","url":"https://v/x"},{"libelle":"Sans id","id":"a b"},{"libelle":"Long","id":"é"},)"
         R"({"sante":true,"type":"mail","libelle":"secret","id":"s1","extrait":"diag","url":"https://v/s","date":"d"},)"
         R"({"sante":"true","libelle":"pas santé"},{"libelle":""},3]})",
         true,
         R"({"nom":null,"prenom":null,"agence":null,"dernierContrat":null,"contrats":[],"derniereActivite":null,)"
         R"("historique":[{"type":"APPEL","libelle":"Rappel demandé","date":"2024-05-02","id":"e-1:a.b","extrait":"x",)"
         R"("url":"https://v/x"},{"type":"","libelle":"Sans id","date":null},{"type":"","libelle":"Long","date":null},)"
         R"({"type":"MAIL","libelle":"Message sur un dossier santé — à lire dans Velmorand","date":"d"},)"
         R"({"type":"","libelle":"pas santé","date":null}],"sujets":[],"url":null})"},
        {R"({"contrats":[{"produit":"Auto"},{"numero":"N1"},{"type":{"code":"MRH"},"statut":"Actif","compagnie":"Axe",)"
         R"("numero":"C-9","dateEffet":"2020"}],"dernierContrat":{"libelle":"Santé"}})",
         true,
         R"({"nom":null,"prenom":null,"agence":null,"dernierContrat":{"type":{"code":"","libelle":"Santé"},)"
         R"("compagnie":null,"statut":{"code":"","libelle":""},"dateEffet":null},"contrats":[{"type":{"code":"",)"
         R"("libelle":"Auto"},"compagnie":null,"statut":{"code":"","libelle":""},"dateEffet":null},{"type":{"code":"MRH",)"
         R"("libelle":"MRH"},"compagnie":"Axe","statut":{"code":"","libelle":"Actif"},"dateEffet":"2020","numero":"C-9"}],)"
         R"("derniereActivite":null,"historique":[],"sujets":[],"url":null})"},
    };
    // The comparison is on the dumped text, so the order of the members and the choice between
    // null and an absent member are checked too.
    for (const auto& c : cas) {
        SCOPED_TRACE(c.client);
        auto client = id::lire_client_appelant(lu(c.client));
        // Fatal on a mismatch, because the next step dereferences the result. The first star opens
        // the result and the second the record inside it.
        ASSERT_EQ(bool(client), c.lisible);
        if (c.lisible) {
            EXPECT_EQ(id::serialiser_client_appelant(**client).dump(), c.attendu);
        }
    }

    // Titles and excerpts cut to 120 and 280 characters, "…" last; lists bounded after skipping.
    Valeur historique = Valeur::array();
    // Neither of these two items has a usable title, and they come first on purpose. If the bound
    // of five were applied before skipping, only "0", "1" and "2" would be left; applied after,
    // "0" to "4" stay and "5" falls off.
    historique.push_back({{"id", "x"}});
    historique.push_back({{"libelle", "  "}});
    for (int i = 0; i < 6; ++i) historique.push_back({{"libelle", std::to_string(i)}});
    Valeur sujets = Valeur::array();
    // The two subjects cross their limits: one has a title exactly at 120 and an excerpt one over
    // 280, the other a title one over and an excerpt exactly at its limit. Each limit is thus seen
    // from both sides.
    sujets.push_back({{"libelle", titre120}, {"extrait", fois("a", 281)}});
    sujets.push_back({{"libelle", titre121}, {"extrait", fois("a", 280)}});
    auto client = **id::lire_client_appelant({{"historique", historique}, {"sujets", sujets}});
    ASSERT_EQ(client.historique.size(), 5u);
    EXPECT_EQ(client.historique.front()["libelle"], "0");
    EXPECT_EQ(client.historique.back()["libelle"], "4");
    EXPECT_EQ(client.sujets[0]["libelle"], titre120);
    // The ellipsis counts towards the limit: 281 letters become 279 plus "…", which is 280
    // characters. The title of 121 becomes 119 plus "…" in the same way.
    EXPECT_EQ(client.sujets[0]["extrait"], fois("a", 279) + "…");
    EXPECT_EQ(client.sujets[1]["libelle"], fois("é", 119) + "…");
    EXPECT_EQ(client.sujets[1]["extrait"], fois("a", 280));
}

// Links from the service reach the page only on the service's own sites: an origin given, or in
// https on the default port, an origin's domain and its sub-domains.
TEST(Identification, LiensDuCabinetSeulement) {
    // The order matters: a relative link is completed with the first origin, as "/clients/7"
    // becomes an address on velmorand.exemple.
    const std::vector<std::string> origines{"https://velmorand.exemple", "https://cabinet.exemple:8443"};
    // garde is the exact address the page may get, already made absolute; nullopt means that the
    // link is dropped.
    struct Cas {
        const char* lien;
        std::optional<std::string> garde;
    };
    const Cas cas[] = {
        {"/clients/7", "https://velmorand.exemple/clients/7"},
        {"https://cabinet.exemple:8443/c/1", "https://cabinet.exemple:8443/c/1"},
        {"http://velmorand.exemple/c", std::nullopt},
        {"https://autre.exemple/c", std::nullopt},
        {"https://velmorand.exemple.pirate.re/c", std::nullopt},
        {"//autre.exemple/c", std::nullopt},
        {"/\\autre.exemple", std::nullopt},
        {"https://u@velmorand.exemple/c", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https://cabinet.exemple/c", "https://cabinet.exemple/c"},
        {"https://fiches.velmorand.exemple/c", "https://fiches.velmorand.exemple/c"},
        {"https://fiches.velmorand.exemple:8443/c", std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(coeur::noms::lien_fiche_autorise(c.lien, origines), c.garde) << c.lien;

    // Each link dropped leaves one log line, which never quotes it.
    commun::journaliseur::installer_journaliseur();
    // Three links go in: the client's own on another site, a relative one, and a file address. Two
    // of them must be dropped, which gives the two log lines expected below.
    auto client = **id::lire_client_appelant(lu(R"({"url":"https://autre.exemple/x?jeton=s3cr3t","historique":[)"
                                                R"({"libelle":"a","url":"/e/1"},{"libelle":"b","url":"file:///etc/passwd"}]})"));
    std::string journal;
    {
        // The scope holds only the filtering, so nothing else reaches the captured text. The text
        // is copied into journal before the capture is destroyed, and the checks run after that.
        faux::ErreurStandardCapturee capture;
        id::filtrer_liens_client(client, origines);
        journal = capture.contenu();
    }
    // Full equality, not a search: it proves that there is no third line and that neither the
    // address nor its jeton value was written.
    EXPECT_EQ(journal, fois("[quorlin] INFO velmorand : lien hors du site du cabinet écarté\n", 2));
    // A dropped link leaves the client's url empty, whereas a history item loses the member
    // itself. The relative link of the first item is rewritten in place with the origin.
    EXPECT_FALSE(client.url);
    EXPECT_EQ(client.historique[0]["url"], "https://velmorand.exemple/e/1");
    EXPECT_FALSE(client.historique[1].contains("url"));
}

// The caller card: its own members strict, its lists bounded and tolerant, the page's form.
TEST(Fiche, RepontesTolerees) {
    // The dump of the empty card is the reference for the tolerant replies below, which must come
    // out as exactly this text.
    const std::string vide = fiche::fiche_vide().dump();
    EXPECT_EQ(vide, R"({"disponible":false,"nom":null,"url":null,"foyer":[],"contrats":[],"echanges":[],"taches":[],)"
                    R"("urlNouvelleTache":null,"urlNouveauRdv":null,"urlEcrire":null,"sinistres":[],"dossiers":[],"fiches":[]})");
    // One fault among the card's own members refuses the whole card. The reader takes raw text
    // because a repeated "url" or the stray "x" after the object can only be seen there. The array
    // is refused for the extra value at its end.
    for (const auto* illisible : {R"({"disponible":"true"})", R"({"nom":3})", R"({"url":"a","url":"b"})",
                                  R"({"disponible":null})", R"("fiche")", R"({} x)", R"([true,null,null,[],[],[],[],null,null,null,null,[],[],[],1])"})
        EXPECT_FALSE(fiche::lire_fiche_client(illisible)) << illisible;
    // A client without a usable id is simply left out and does not spoil the card, unlike a wrong
    // nom on the card itself.
    for (const auto* vide_aussi : {R"({"fiches":null,"foyer":{},"taches":"x","client":null})", R"({"client":3})",
                                   R"({"client":{"nom":"X"}})", R"({"client":{"id":"","nom":"X"}})", " {} "})
        EXPECT_EQ(fiche::lire_fiche_client(vide_aussi)->dump(), vide) << vide_aussi;

    Valeur personnes = Valeur::array();
    // Items 1 and 4 carry a number as personneId and are skipped. Thirteen usable ones are left,
    // 0, 2, 3 and 5 to 14, and the bound of 12 cuts "14". That is why index 1 holds "2" and index
    // 11 holds "13".
    for (int i = 0; i < 15; ++i)
        personnes.push_back(i == 1 || i == 4 ? Valeur{{"personneId", i}} : Valeur{{"personneId", std::to_string(i)}});
    personnes.push_back({{"personneId", "x"}, {"titulaire", nullptr}});
    Valeur echanges = Valeur::array();
    // With no resume, objet takes its place, hence "O" in the first result. The next item gives
    // both members and is left out, so index 1 already holds the loop's "0".
    echanges.push_back({{"date", "d"}, {"canal", "mail"}, {"objet", "O"}});
    echanges.push_back({{"objet", "O"}, {"resume", "R"}});
    for (int i = 0; i < 40; ++i) echanges.push_back({{"resume", std::to_string(i)}});
    Valeur contrats = Valeur::array();
    for (int i = 0; i < 40; ++i) contrats.push_back({{"compagnie", std::to_string(i)}});
    // One large reply exercises the lists together. In foyer, the entry of two values is read by
    // position, and the one of four is dropped for its extra value.
    const Valeur reponse = {
        {"disponible", true},
        {"fiches", personnes},
        {"echanges", echanges},
        {"contrats", contrats},
        {"foyer", Valeur::parse(R"([["A","B"],["A","B",null,1],{"nom":"C","lien":"fils","url":"/c/2"}])")},
        {"taches", Valeur::parse(R"([{"titre":"Rappeler"}])")},
        {"client", {{"id", "cl-1"}, {"nom", "Léa Payet"}}},
        {"url", "https://ailleurs.exemple/x"},
        {"urlEcrire", "/ecrire"},
        {"sinistres", Valeur::parse(R"([{"nature":"Dégât des eaux","statut":"ouvert"}])")},
    };
    auto f = *fiche::lire_fiche_client(reponse.dump());
    ASSERT_EQ(f["fiches"].size(), 12u);
    EXPECT_EQ(f["fiches"][0].dump(), R"({"personneId":"0","prenom":null,"nom":null,"titulaire":false,"raisonSociale":null})");
    EXPECT_EQ(f["fiches"][1]["personneId"], "2");
    EXPECT_EQ(f["fiches"][11]["personneId"], "13");
    ASSERT_EQ(f["echanges"].size(), 12u);
    EXPECT_EQ(f["echanges"][0].dump(), R"({"date":"d","canal":"mail","resume":"O"})");
    EXPECT_EQ(f["echanges"][1]["resume"], "0");
    EXPECT_EQ(f["contrats"].size(), 30u);
    EXPECT_EQ(f["contrats"][0].dump(), R"({"type":{"code":"","libelle":""},"compagnie":"0","statut":{"code":"","libelle":""},"dateEffet":null})");
    // An absent url is omitted from a member of the household, while an absent echeance on a task
    // is written as null.
    EXPECT_EQ(f["foyer"].dump(), R"([{"nom":"A","lien":"B"},{"nom":"C","lien":"fils","url":"/c/2"}])");
    EXPECT_EQ(f["taches"].dump(), R"([{"titre":"Rappeler","echeance":null}])");
    EXPECT_EQ(f["client"].dump(), R"({"id":"cl-1","nom":"Léa Payet"})");
    EXPECT_EQ(f["sinistres"].dump(), R"([{"nature":"Dégât des eaux","date":null,"statut":"ouvert","numero":null}])");

    // Works in place on the card already read. The outside url is replaced by the office's /admin
    // page rather than removed, and relative links become absolute, those inside foyer included.
    fiche::securiser_liens_fiche("https://v.exemple", f);
    EXPECT_EQ(f["url"], "https://v.exemple/admin");
    EXPECT_EQ(f["urlEcrire"], "https://v.exemple/ecrire");
    EXPECT_EQ(f["foyer"][1]["url"], "https://v.exemple/c/2");
    // The reply has no nom of its own: this one comes from client.
    EXPECT_EQ(f["nom"], "Léa Payet");

    // 8 to 40 characters, both ends included. "abcdéfgh" has eight characters and is refused for
    // its accent, as the dot and the space are.
    for (const auto& [id_client, valide] : std::vector<std::pair<std::string, bool>>{
             {"abcdefg", false}, {"abcdefgh", true}, {fois("a", 40), true}, {fois("a", 41), false}, {"abcd.efgh", false},
             {"abcd efgh", false}, {"abcdéfgh", false}})
        EXPECT_EQ(fiche::identifiant_client_valide(id_client), valide) << id_client;
}

TEST(Recherche, Resultats) {
    Valeur clients = Valeur::array();
    // An empty nomComplet gives way to prenom and nom joined. The number loses its spaces, dots
    // and dashes, and it is that form which tells duplicates apart: "Doublon" has the same digits
    // under telephone and is dropped, the first entry winning.
    clients.push_back({{"nomComplet", ""}, {"prenom", " Léa "}, {"nom", "Payet"}, {"numero", "06 92.12-34 56"}});
    clients.push_back({{"nomComplet", "Doublon"}, {"telephone", "0692123456"}});
    // A numero that holds no digits discards the entry even though mobile is good. The next entry
    // has no numero at all, and there mobile is used, its leading plus kept.
    clients.push_back({{"nomComplet", "Lettres"}, {"numero", "abc"}, {"mobile", "0692000000"}});
    clients.push_back({{"nomComplet", "  Jean   Hoarau  "}, {"mobile", "+262 692 11"}, {"agence", " Nord "}});
    clients.push_back("pas un objet");
    for (int i = 0; i < 12; ++i) clients.push_back({{"nomComplet", "C" + std::to_string(i)}, {"numero", std::to_string(100 + i)}});
    // The "resultats" member is a number here, so reading has to go on to "clients" instead of
    // stopping at it.
    const auto r = clients::lire_resultats_recherche(Valeur{{"resultats", 3}, {"clients", clients}}.dump());
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0].dump(), R"({"nom":"Léa Payet","numero":"0692123456","agence":null})");
    EXPECT_EQ(r[1].dump(), R"({"nom":"Jean Hoarau","numero":"+26269211","agence":"Nord"})");
    // Eight results at most: the two named ones, then C0 to C5.
    EXPECT_EQ(r[7]["nom"], "C5");
    // Unusable replies give an empty list and not an error, so a caller cannot tell them from a
    // search without results.
    for (const auto* rien : {R"("texte")", "12", R"({"autre":[]})", "pas du json"})
        EXPECT_EQ(clients::lire_resultats_recherche(rien), Valeur::array()) << rien;
}

TEST(FilEchange, MessagesRanges) {
    Valeur messages = Valeur::array();
    // Line ends become "\n", runs of blanks become one space, and several empty lines become one.
    // With its offset this date is 06:00 UTC on 2 May.
    messages.push_back({{"date", "2024-05-02T10:00:00+04:00"}, {"texte", "\r\n\r\n  Bonjour\t\tMadame \r\n\r\n\r\n\r\nSuite  \r\n\r\n"},
                        {"sens", "recu"}, {"auteur", "  Léa   Payet "}, {"objet", "Sinistre"}});
    // Second in the reply but earliest by date, so it must come out first. The mask covers the
    // subject as well as the text. The date has a space in place of the "T" and is still
    // understood.
    messages.push_back({{"date", "2024-05-01 09:00:00Z"}, {"sante", true}, {"texte", "diagnostic"}, {"objet", "Santé"},
                        {"sens", "reçu"}});
    // The text may come under contenu instead of texte. 4001 letters become 3999 plus "…", within
    // a limit of 4000.
    messages.push_back({{"date", "2024-05-03t09:00:00.5Z"}, {"contenu", fois("b", 4001)}, {"sens", "ENVOYE"}});
    // A message whose text is blank is dropped, which leaves three of the four.
    messages.push_back({{"date", "2024-05-04T09:00:00Z"}, {"texte", "  "}});
    const auto lus = *clients::lire_messages_fil(Valeur{{"messages", messages}}.dump());
    ASSERT_EQ(lus.size(), 3u);
    EXPECT_EQ(lus[0].dump(), R"({"sens":null,"auteur":null,"date":"2024-05-01 09:00:00Z","objet":null,)"
                             R"("texte":"Message sur un dossier santé — à lire dans Velmorand"})");
    EXPECT_EQ(lus[1].dump(), R"({"sens":"RECU","auteur":"Léa Payet","date":"2024-05-02T10:00:00+04:00",)"
                             R"("objet":"Sinistre","texte":"Bonjour Madame\n\nSuite"})");
    EXPECT_EQ(lus[2]["texte"], fois("b", 3999) + "…");
    EXPECT_EQ(lus[2]["sens"], "ENVOYE");

    // 25 dated messages: sorted, the 20 latest; one undated: the reply's order, the last 20.
    for (const bool un_sans_date : {false, true}) {
        Valeur vingt_cinq = Valeur::array();
        for (int i = 0; i < 25; ++i) {
            // Dates run backwards, from 26 May for i = 0 to 2 May for i = 24, so that sorting and
            // keeping the reply's order give different ends. Sorted, the 20 latest go from "19" to
            // "0". With one date missing nothing is sorted, and the last 20 go from "5" to "24".
            Valeur m{{"texte", std::to_string(i)}, {"date", fmt::format("2024-05-{:02}T00:00:00Z", 26 - i)}};
            if (un_sans_date && i == 3) m.erase("date");
            vingt_cinq.push_back(m);
        }
        const auto l = *clients::lire_messages_fil(vingt_cinq.dump());
        ASSERT_EQ(l.size(), 20u);
        EXPECT_EQ(l.front()["texte"], un_sans_date ? "5" : "19");
        EXPECT_EQ(l.back()["texte"], un_sans_date ? "24" : "0");
    }
    // A messages member that is not a list is an error, while an empty list is a valid thread with
    // nothing in it. The list may also come bare, without an enclosing object.
    EXPECT_FALSE(clients::lire_messages_fil(R"({"messages":{}})"));
    EXPECT_EQ(clients::lire_messages_fil("[]")->dump(), "[]");
}

TEST(Membres, ConseillersEtAgences) {
    // The three lists are read one after the other. A blank name falls back to libelle, or to
    // prenom and nom; an empty poste falls back to numero. A filled type wins over genre even when
    // it is not known, so "bureau" gives Conseiller, while an empty type lets genre decide. The
    // entry without a number is skipped. "Agence Sud" repeats Jean's 203 and is dropped. "Agence
    // Est" names no kind and takes that of its list.
    const auto m = *clients::lire_membres(R"({
        "membres": [{"nomComplet":"  ","libelle":"Accueil","poste":"","numero":"0262 11 22 33","type":" agence "},
                    {"prenom":"Léa","nom":"Payet","poste":"201","type":"","genre":"AGENCE"},
                    {"nomComplet":"Bureau","numero":"202","type":"bureau","genre":"AGENCE","agence":" Nord "},
                    {"nomComplet":"Sans numéro"}],
        "conseillers": [{"nomComplet":"Jean","numero":"203"}],
        "agences": [{"nomComplet":"Agence Sud","numero":"203"}, {"libelle":"Agence Est","numero":"204"}],
        "autre": 1})");
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].nom, "Accueil");
    EXPECT_EQ(m[0].numero, "0262112233");
    EXPECT_EQ(m[0].genre, coffre::reglages::GenreDestinataire::Agence);
    EXPECT_EQ(m[1].nom, "Léa Payet");
    EXPECT_EQ(m[1].genre, coffre::reglages::GenreDestinataire::Agence);
    EXPECT_EQ(m[2].genre, coffre::reglages::GenreDestinataire::Conseiller);
    EXPECT_EQ(m[2].agence, "Nord");
    EXPECT_EQ(m[3].nom, "Jean");
    EXPECT_EQ(m[4].nom, "Agence Est");
    EXPECT_EQ(m[4].genre, coffre::reglages::GenreDestinataire::Agence);

    Valeur beaucoup = Valeur::array();
    // The numbers must differ, since repeated ones would be dropped before the bound of 200 was
    // reached; the shared name does no harm.
    for (int i = 0; i < 250; ++i) beaucoup.push_back({{"nomComplet", "M"}, {"numero", std::to_string(1000 + i)}});
    EXPECT_EQ(clients::lire_membres(beaucoup.dump())->size(), 200u);
    // An empty list is a good answer with no members; an object without a known list, or a bare
    // number, is an unreadable one.
    EXPECT_TRUE(clients::lire_membres("[]")->empty());
    EXPECT_FALSE(clients::lire_membres(R"({"autre":[]})"));
    EXPECT_FALSE(clients::lire_membres("3"));
}

}  // namespace
}  // namespace quorlin::velmorand::essai
