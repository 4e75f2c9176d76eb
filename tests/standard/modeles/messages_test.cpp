#include "standard/modeles/messages.hpp"

#include "json_essai.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlin::standard::modeles::messages {
namespace {

namespace json = commun::json;

using postes::essai::analyser;

std::optional<MessagePoste> lire(std::string_view texte, std::optional<std::string> organisation = {}) {
    return lire_message_poste(analyser(texte), organisation);
}

TEST(MessagesPoste, LectureTolerante) {
    struct Cas {
        std::string_view nom;
        std::string texte;
        bool lu;
    };
    const Cas cas[] = {
        {"complet", R"({"id":"m1","fil":"f","texte":"Bonjour"})", true},
        {"id vide", R"({"id":"","fil":"f","texte":"x"})", false},
        {"id d'une espace", R"({"id":" ","fil":"f","texte":"x"})", true},
        {"sans fil", R"({"id":"m1","texte":"x"})", false},
        {"pas un objet", R"([1,2])", false},
        {"auteur nul", R"({"id":"m","fil":"f","auteur":null})", false},
        {"auteur absent", R"({"id":"m","fil":"f"})", true},
        {"taille flottante", R"({"id":"m","fil":"f","pieces":[{"taille":12.0}]})", false},
        {"taille négative", R"({"id":"m","fil":"f","pieces":[{"taille":-1}]})", false},
        {"nombre hors bornes", R"({"id":"m","fil":"f","reactions":[{"nombre":4294967296}]})", false},
        {"onde 256", R"({"id":"m","fil":"f","vocal":{"ondes":[0,256]}})", false},
        {"onde 255", R"({"id":"m","fil":"f","vocal":{"ondes":[0,255]},"genre":"vocal"})", true},
        {"destinataires nuls", R"({"id":"m","fil":"f","destinataires":null})", false},
        {"pièces nulles", R"({"id":"m","fil":"f","pieces":null})", false},
        {"vocal nul", R"({"id":"m","fil":"f","vocal":null})", true},
        {"lu en texte", R"({"id":"m","fil":"f","lu":"true"})", false},
        {"texte nombre", R"({"id":"m","fil":"f","texte":3})", false},
        {"membres inconnus partout",
         R"({"id":"m","fil":"f","x":{"y":[1]},"auteur":{"z":null},"action":{"type":"t","w":[]},"appel":{"q":1}})",
         true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(lire(c.texte).has_value(), c.lu);
    }
}

TEST(MessagesPoste, Normalisation) {
    // No text: unreadable, and an author without a name is named for it.
    auto m = lire(R"({"id":"m","fil":"f","auteur":{"libelle":"  "},"envoi":"en_cours","erreur":"x"})");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->illisible);
    EXPECT_FALSE(m->texte);
    EXPECT_EQ(m->auteur.libelle, "Auteur illisible");
    EXPECT_FALSE(m->envoi);
    EXPECT_FALSE(m->erreur);

    m = lire(R"({"id":"m","fil":"f","texte":"","auteur":{"libelle":"\u00a0 "}})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->illisible);
    EXPECT_EQ(m->texte, "");
    EXPECT_EQ(m->auteur.libelle, "Collègue");

    // A text with the unreadable mark loses its text.
    m = lire(R"({"id":"m","fil":"f","texte":"secret","illisible":true,"auteur":{"libelle":" Ana "}})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->texte);
    EXPECT_EQ(m->auteur.libelle, " Ana ");

    // Null and missing read flags are both unknown.
    EXPECT_EQ(lire(R"({"id":"m","fil":"f","lu":null})")->lu, std::nullopt);
    EXPECT_EQ(lire(R"({"id":"m","fil":"f"})")->lu, std::nullopt);

    // The caller's organisation fills a missing one, never an empty one.
    EXPECT_EQ(lire(R"({"id":"m","fil":"f"})", "org-1")->organisation, "org-1");
    EXPECT_EQ(lire(R"({"id":"m","fil":"f","organisation":""})", "org-1")->organisation, "");
    EXPECT_EQ(lire(R"({"id":"m","fil":"f"})")->organisation, std::nullopt);
}

TEST(MessagesPoste, EnveloppeDuReleve) {
    struct Cas {
        std::string_view corps;
        bool lisible;
        std::size_t messages;
    };
    const Cas cas[] = {
        {"{}", true, 0},
        {R"({"messages":[1,{"id":"m","fil":"f"}],"curseur":"c","nonLus":3,"organisation":null})", true, 2},
        {R"({"messages":null})", false, 0},
        {R"({"nonLus":"3"})", false, 0},
        {R"({"curseur":4})", false, 0},
        {R"({} {})", false, 0},
        {"pas du json", false, 0},
        {R"([])", false, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        auto r = lire_reponse_messages(c.corps);
        ASSERT_EQ(r.ok(), c.lisible);
        if (r) {
            EXPECT_EQ(r->messages.size(), c.messages);
        }
    }
    auto r = lire_reponse_messages("{}");
    EXPECT_FALSE(r->curseur);
    EXPECT_FALSE(r->nonLus);
    EXPECT_FALSE(r->organisation);
}

TEST(MessagesPoste, FormeDePage) {
    auto m = lire(R"({"id":"m1","fil":"f1","type":"direct","auteur":{"type":"poste","id":"p2","libelle":"Accueil",
        "occupant":{"id":"o1"}},"texte":"Salut","envoyeLe":"2026-01-01T10:00:00Z","lu":false,"curseur":"c1",
        "genre":"vocal","vocal":{"dureeMs":1200,"mime":"audio/ogg","ondes":[1,2],"url":"u"}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(json::ecrire(page_message_poste(*m)),
              R"({"id":"m1","fil":"f1","type":"direct","etablissement":null,)"
              R"("auteur":{"type":"poste","id":"p2","libelle":"Accueil","moi":false,"signature":null,)"
              R"("occupant":{"id":"o1","nom":null}},"texte":"Salut","envoyeLe":"2026-01-01T10:00:00Z","lu":false,)"
              R"("curseur":"c1","illisible":false,"destinataires":[],"lusPar":[],"organisation":null,"envoi":null,)"
              R"("erreur":null,"action":null,"genre":"vocal",)"
              R"("vocal":{"dureeMs":1200,"mime":"audio/ogg","ondes":[1,2],"url":"u","expire":null},)"
              R"("pieces":[],"reponseA":null,"modifie":false,"modifieLe":null,"supprime":false,"reactions":[],)"
              R"("peut":null,"appel":null,"destinatairesMembres":[],"lusParMembres":[]})");
    // The size of that form is kept with the message as it is read.
    EXPECT_EQ(m->octets_page, json::ecrire(page_message_poste(*m)).size());

    // The voice part's four last members appear only when they hold something; an empty
    // transcription is still a transcription.
    m->vocal->transcription = "";
    m->vocal->urgent = true;
    m->lu.reset();
    m->auteur.occupant.reset();
    const auto page = page_message_poste(*m);
    EXPECT_EQ(json::ecrire(page["vocal"]),
              R"({"dureeMs":1200,"mime":"audio/ogg","ondes":[1,2],"url":"u","expire":null,"transcription":"","urgent":true})");
    EXPECT_TRUE(page["lu"].is_null());
    EXPECT_TRUE(page["auteur"]["occupant"].is_null());
    std::string texte;
    serialiser_message_poste(*m, texte);
    EXPECT_EQ(texte, json::ecrire(page));
}

TEST(MessagesPoste, TexteCourt) {
    struct Cas {
        std::optional<json::Valeur> valeur;
        std::optional<std::string> attendu;
    };
    std::string deux_cents;
    for (int i = 0; i < 100; ++i) deux_cents += "é";
    const Cas cas[] = {
        {std::nullopt, std::nullopt},
        {json::Valeur(3), std::nullopt},
        {json::Valeur(""), std::nullopt},
        {json::Valeur(std::string(201, 'a')), std::nullopt},
        {json::Valeur("a\nb"), std::nullopt},
        {json::Valeur("a\u0085b"), std::nullopt},
        {json::Valeur(deux_cents), deux_cents},
        {json::Valeur(" id "), " id "},
    };
    for (const auto& c : cas) EXPECT_EQ(extraire_texte_court(c.valeur ? &*c.valeur : nullptr), c.attendu);
}

MessagePoste message(std::string id, std::string envoye, std::optional<bool> lu = false, bool moi = false) {
    MessagePoste m;
    m.id = std::move(id);
    m.fil = "f";
    m.envoyeLe = std::move(envoye);
    m.lu = lu;
    m.auteur.moi = moi;
    return m;
}

std::vector<std::string> ids(const std::vector<MessagePoste>& liste) {
    std::vector<std::string> resultat;
    for (const auto& m : liste) resultat.push_back(m.id);
    return resultat;
}

TEST(MessagesPoste, Fusion) {
    std::vector<MessagePoste> gardes{message("a", "2026-01-01"), message("b", "2026-01-03")};
    auto remplace = message("a", "2026-01-05", false);
    remplace.texte = "modifié";
    auto inconnu = message("c", "2026-01-02", std::nullopt);
    auto de_moi = message("d", "2026-01-02", false, true);
    auto nouveau = message("e", "2026-01-04", false);
    auto lu = message("f", "2026-01-04", true);
    const auto nouveaux = fusionner_messages(gardes, {remplace, inconnu, de_moi, nouveau, lu});
    // Only the unread message of another station that was not kept yet is new.
    EXPECT_EQ(ids(nouveaux), std::vector<std::string>{"e"});
    EXPECT_EQ(ids(gardes), (std::vector<std::string>{"c", "d", "b", "e", "f", "a"}));
    EXPECT_EQ(gardes.back().texte, "modifié");
}

TEST(MessagesPoste, OrdreDeFusion) {
    // A message being sent goes after every sent one; equal times fall back on the cursor, then
    // on the order they came in.
    auto en_envoi = message("z", "2000-01-01");
    en_envoi.envoi = "en_cours";
    auto c2 = message("x2", "2026-01-01");
    c2.curseur = "2";
    auto c1 = message("x1", "2026-01-01");
    c1.curseur = "1";
    auto c1bis = message("x1bis", "2026-01-01");
    c1bis.curseur = "1";
    std::vector<MessagePoste> gardes{en_envoi};
    fusionner_messages(gardes, {c2, c1, c1bis, message("y", "2027-01-01")});
    EXPECT_EQ(ids(gardes), (std::vector<std::string>{"x1", "x1bis", "x2", "y", "z"}));
}

TEST(MessagesPoste, OrdreDesTextesDEnvoi) {
    // Sending times sort by their text, byte for byte, whatever instant an offset makes of them.
    auto paris = message("paris", "2026-01-01T10:00:00+02:00");
    auto utc = message("utc", "2026-01-01T09:00:00Z");
    auto matin = message("matin", "2026-01-01T08:30:00.000Z");
    auto plus_un = message("plus-un", "2026-01-01T09:30:00+01:00");
    std::vector<MessagePoste> gardes;
    fusionner_messages(gardes, {paris, plus_un, utc, matin});
    EXPECT_EQ(ids(gardes), (std::vector<std::string>{"matin", "utc", "plus-un", "paris"}));
}

TEST(MessagesPoste, BorneDeCinqCents) {
    std::vector<MessagePoste> gardes;
    for (int i = 0; i < 500; ++i) gardes.push_back(message(std::to_string(1000 + i), std::to_string(1000 + i), true));
    const auto nouveaux = fusionner_messages(gardes, {message("neuf", "9999")});
    ASSERT_EQ(gardes.size(), 500u);
    EXPECT_EQ(gardes.front().id, "1001");
    EXPECT_EQ(gardes.back().id, "neuf");
    EXPECT_EQ(ids(nouveaux), std::vector<std::string>{"neuf"});
}

// Texts are kept whole, but the kept list holds only as many of the newest as fit in its byte
// bound: twenty messages of 4 MiB leave the newest ones, well under a hundred megabytes.
TEST(MessagesPoste, BorneEnOctets) {
    std::vector<MessagePoste> gardes;
    std::vector<MessagePoste> recus;
    for (int i = 0; i < 20; ++i) {
        auto m = message(std::to_string(100 + i), std::to_string(1000 + i), true);
        m.texte = std::string(4u << 20, 'a');
        recus.push_back(std::move(m));
    }
    fusionner_messages(gardes, std::move(recus));
    ASSERT_EQ(gardes.size(), 7u);
    EXPECT_EQ(gardes.front().id, "113");
    EXPECT_EQ(gardes.back().id, "119");
    EXPECT_EQ(gardes.back().texte->size(), std::size_t{4u << 20});
    // Each is counted by the size kept with it; one changed in place, its size cleared, counts
    // at its new size: the oldest goes.
    gardes[3].texte = std::string(8u << 20, 'a');
    gardes[3].octets_page = 0;
    fusionner_messages(gardes, {});
    ASSERT_EQ(gardes.size(), 6u);
    EXPECT_EQ(gardes.front().id, "114");
}

}  // namespace
}  // namespace quorlin::standard::modeles::messages
