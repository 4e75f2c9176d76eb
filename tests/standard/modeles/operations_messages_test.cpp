/*
 * Tests of the helpers that prepare station messages, covering recipients, audio types, file
 * names, download links, emoji, reactions and text. The helpers that clean or recognise input
 * return an optional, and their tests pair odd or hostile inputs with the value expected or with
 * std::nullopt for a refusal. Those that change an object in place, for reactions and for
 * deletion, are checked by reading it back. The tests share no state, so each can run alone.
 */
#include "standard/modeles/operations_messages.hpp"

#include "json_essai.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlin::standard::modeles::messages {
namespace {

namespace json = commun::json;

using postes::essai::analyser;

// The result is rebuilt from the members its type uses: "autre" disappears and the keys come out
// in alphabetical order whatever the input order. An empty "etablissement" is dropped for a
// secretariat, its absence refuses an agence, and " e " keeps its spaces. "Fil" is refused because
// case counts.
TEST(OperationsMessages, Destinataire) {
    const std::string long201(201, 'x');
    struct Cas {
        std::string argument;
        std::optional<std::string> envoye;
    } cas[] = {
        {R"({"type":"fil","cle":"f-1","autre":3})", R"({"cle":"f-1","type":"fil"})"},
        {R"({"type":"secretariat"})", R"({"type":"secretariat"})"},
        {R"({"type":"secretariat","etablissement":""})", R"({"type":"secretariat"})"},
        {R"({"type":"agence","etablissement":" e "})", R"({"etablissement":" e ","type":"agence"})"},
        {R"({"type":"membre","id":"m1"})", R"({"id":"m1","type":"membre"})"},
        {R"({"type":"poste"})", std::nullopt},
        {R"({"type":"agence"})", std::nullopt},
        {R"({"type":"fil","cle":")" + long201 + R"("})", std::nullopt},
        {R"({"type":"fil","cle":"a\nb"})", std::nullopt},
        {R"({"type":"Fil","cle":"f"})", std::nullopt},
        {R"({"type":1})", std::nullopt},
        {R"(["fil"])", std::nullopt},
    };
    for (const auto& c : cas) {
        const auto envoye = normaliser_destinataire_message(analyser(c.argument));
        if (!c.envoye) {
            EXPECT_FALSE(envoye) << c.argument;
            continue;
        }
        ASSERT_TRUE(envoye) << c.argument;
        EXPECT_EQ(json::ecrire(*envoye), *c.envoye);
    }
}

// The type is read from the leading bytes alone. For audio/mp4 the marker starts at offset 4 and
// the brand runs to the twelfth byte, so the same data cut to 11 bytes is refused. A WAVE header
// matches no rule and gives nullopt.
TEST(OperationsMessages, TypeAudio) {
    auto type = [](std::vector<std::uint8_t> o) { return reconnaitre_type_audio(o); };
    EXPECT_EQ(type({0x1A, 0x45, 0xDF, 0xA3}), "audio/webm");
    EXPECT_EQ(type({'O', 'g', 'g', 'S', 0}), "audio/ogg");
    EXPECT_EQ(type({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '}), "audio/mp4");
    EXPECT_EQ(type({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'M', '4', 'A'}), std::nullopt);  // 11 bytes
    EXPECT_EQ(type({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}), std::nullopt);
    EXPECT_EQ(type({0x1A, 0x45, 0xDF}), std::nullopt);
}

// Slash and backslash both separate, and the last part is kept, so a name ending in one leaves
// nothing. Controls are dropped before "." and ".." are tested, and outer spaces go too. The cut
// at 120 characters saves a short extension: 200 "a" and ".pdf" give 116 + 4.
TEST(OperationsMessages, NomsDeFichierHostiles) {
    const std::string a116(116, 'a'), a200(200, 'a');
    struct Cas {
        std::string nom;
        std::optional<std::string> sur;
    } cas[] = {
        {"../../rapport.pdf", "rapport.pdf"},
        {"..\\..\\Windows\\win.ini", "win.ini"},
        {"/etc/passwd", "passwd"},
        {"dossier\\", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"a/..", std::nullopt},
        {"  ", std::nullopt},
        {"", std::nullopt},
        {"\x01\x02\x7f", std::nullopt},
        {".\x01.", std::nullopt},  // becomes ".." once the control is dropped
        {"..%2F..%2Fetc%2Fpasswd", "..%2F..%2Fetc%2Fpasswd"},  // a plain name: nothing decodes it
        {"fac\x1b[31mture\n.pdf", "fac[31mture.pdf"},
        {"  note .txt ", "note .txt"},
        {".profil", ".profil"},
        {a200 + ".pdf", a116 + ".pdf"},
        {a200 + ".abcdefghij", std::string(120, 'a')},  // 11-byte extension: cut plainly
        {std::string(130, 'e') + "\xc3\xa9", std::string(120, 'e')},
    };
    for (const auto& c : cas) EXPECT_EQ(assainir_nom_fichier(c.nom), c.sur) << c.nom;
    // Characters, not bytes: 120 "é" stay whole.
    std::string e120;
    // Each "é" takes two bytes, so the string is 240 bytes long and a limit counted in bytes would
    // cut it.
    for (int i = 0; i < 120; ++i) e120 += "\xc3\xa9";
    EXPECT_EQ(assainir_nom_fichier(e120), e120);
}

// A link must be an absolute path below the prefix of its genre. Escapes of letters and dots are
// decoded before the comparison, so "%70iece" becomes "piece" and "%2e%2e" is seen as "..". A ".."
// refuses the link even where the resolved path would stay inside, as in "vocaux/../vocaux/v1".
TEST(OperationsMessages, LiensSignesHostiles) {
    using G = GenreLien;
    struct Cas {
        std::string lien;
        G genre;
        // The normalised path, which can differ from the link given: "piece/./a/%2e/b" loses both
        // single-dot segments and becomes "piece/a/b", while "%20" stays encoded.
        std::optional<std::string> suivi;
    } cas[] = {
        {"/postes/messages/piece/fichier?id=p-1&sig=ab", G::Piece, "/postes/messages/piece/fichier?id=p-1&sig=ab"},
        {"/postes/messages/vocal/v1", G::Vocal, "/postes/messages/vocal/v1"},
        {"/postes/messages/piece/./a/%2e/b", G::Piece, "/postes/messages/piece/a/b"},
        {"/postes/messages/piece/a%20b", G::Piece, "/postes/messages/piece/a%20b"},
        {"/postes/messages/%70iece/x", G::Piece, "/postes/messages/piece/x"},
        {"/postes/messages/piece/x", G::Vocal, "/postes/messages/piece/x"},  // a voice link: anywhere under /postes/
        {"/postes/vocaux/v1?sig=ab", G::Vocal, "/postes/vocaux/v1?sig=ab"},
        {"/postes/", G::Vocal, std::nullopt},
        {"/postes/vocaux/%2e%2e/annuaire", G::Vocal, std::nullopt},
        {"/postes/vocaux/../vocaux/v1", G::Vocal, std::nullopt},
        {"/postes/vocaux/v1..ogg", G::Vocal, std::nullopt},
        {"/postesx/v1", G::Vocal, std::nullopt},
        {"/messages/vocal/v1", G::Vocal, std::nullopt},
        {"/postes/messages/vocal/x", G::Piece, std::nullopt},
        {"/postes/messages/piece/", G::Piece, std::nullopt},    // names nothing
        {"/postes/messages/piece/../../annuaire", G::Piece, std::nullopt},
        {"/postes/messages/piece/%2e%2e/%2e%2e/annuaire", G::Piece, std::nullopt},
        {"/postes/messages/piece/%2E%2E/x", G::Piece, std::nullopt},
        {"/postes/messages/piece/a%2F..%2F..%2Fannuaire", G::Piece, std::nullopt},
        {"/postes/messages/piece/a%5c..", G::Piece, std::nullopt},
        {"/postes/messages/piece/a%00", G::Piece, std::nullopt},
        {"/postes/messages/piece/a%0a", G::Piece, std::nullopt},
        {"/postes/messages/piece/a%zz", G::Piece, std::nullopt},
        {"/postes/messages/piece/a%4", G::Piece, std::nullopt},
        {"//autre.exemple/postes/messages/piece/x", G::Piece, std::nullopt},
        {"https://autre.exemple/postes/messages/piece/x", G::Piece, std::nullopt},
        {"http://127.0.0.1/postes/messages/piece/x", G::Piece, std::nullopt},
        {"postes/messages/piece/x", G::Piece, std::nullopt},
        {"/postes/messages/piece/x#frag", G::Piece, std::nullopt},
        {"/postes/messages/piece\\..\\x", G::Piece, std::nullopt},
        {"/postes/messages/piece/a b", G::Piece, std::nullopt},
        {"/postes/messages/piece/\xc3\xa9", G::Piece, std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(normaliser_lien_telechargement(c.lien, c.genre), c.suivi) << c.lien;
}

// The whole text must be emoji: two in a row pass, but a letter or a space beside one refuses
// everything. A digit needs both sequences that follow it in the accepted list; with the last one
// alone it is refused.
TEST(OperationsMessages, Emoji) {
    for (const char* bon : {"\xf0\x9f\x91\x8d", "1\xef\xb8\x8f\xe2\x83\xa3", "\xf0\x9f\x91\x8d\xf0\x9f\x8e\x89",
                            "#\xef\xb8\x8f\xe2\x83\xa3"})
        EXPECT_TRUE(est_emoji_valide(bon)) << bon;
    // Eight emoji make 32 bytes, still under 33, so the loop adds a ninth. Emoji in a row are
    // valid, which leaves the length as the reason for refusal.
    std::string trente_trois;
    while (trente_trois.size() < 33) trente_trois += "\xf0\x9f\x91\x8d";  // 36 bytes
    // The "a" after an emoji is a separate literal because a hex escape would take it in as one
    // more digit.
    for (const std::string& mauvais : {std::string("a"), std::string("\xf0\x9f\x91\x8d "), std::string(),
                                        std::string("1\xe2\x83\xa3"), trente_trois, std::string("\xf0\x9f\x91\x8d" "a"),
                                        std::string("\xc2\xa0\xf0\x9f\x91\x8d"), std::string("\xc2\x85")})
        EXPECT_FALSE(est_emoji_valide(mauvais)) << mauvais;
}

// The steps build on one another in a single vector, so their order matters. The count moves only
// when my own flag does; an entry that falls to zero is erased, and an unknown emoji is appended
// when added but ignored when removed.
TEST(OperationsMessages, MaReaction) {
    std::vector<ReactionMessage> r{{"A", 3, true, {}}, {"B", 1, true, {}}, {"C", 2, false, {}}};
    basculer_ma_reaction(r, "A", false);
    EXPECT_EQ(r[0].nombre, 2u);
    EXPECT_FALSE(r[0].moi);
    basculer_ma_reaction(r, "B", false);  // the last one: gone
    // Erasing "B" moves "C" from index 2 to 1, where the checks below look for it.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].emoji, "C");
    basculer_ma_reaction(r, "C", false);  // not mine: unchanged
    EXPECT_EQ(r[1].nombre, 2u);
    basculer_ma_reaction(r, "C", true);
    EXPECT_EQ(r[1].nombre, 3u);
    basculer_ma_reaction(r, "C", true);  // already mine
    EXPECT_EQ(r[1].nombre, 3u);
    basculer_ma_reaction(r, "D", true);
    EXPECT_EQ(r.back(), (ReactionMessage{"D", 1, true, {}}));
    basculer_ma_reaction(r, "E", false);
    EXPECT_EQ(r.size(), 3u);
}

TEST(OperationsMessages, PriseEtSms) {
    EXPECT_FALSE(lire_prise(analyser(R"({"prise":{"poste":"","libelle":"  "}})")));
    EXPECT_FALSE(lire_prise(analyser(R"({"prise":{"poste":3}})")));
    EXPECT_FALSE(lire_prise(analyser(R"({"ok":true})")));
    EXPECT_EQ(lire_prise(analyser(R"({"prise":{"poste":"","libelle":"Ana"}})"))->libelle, "Ana");
    EXPECT_EQ(lire_prise(analyser(R"({"prise":{"poste":"p2"}})"))->poste, "p2");

    // Line feeds inside the text stay. Carriage returns, the tab and the delete character vanish
    // without leaving a space, so "à\rdemain" closes up to "àdemain".
    EXPECT_EQ(nettoyer_texte_sms(" \r\nBonjour,\r\n\tà\rdemain \x7f\n "), "Bonjour,\nàdemain");
    EXPECT_EQ(nettoyer_texte_sms(" \n \n "), "");
}

// The fields are filled first so that their clearing can be seen. Deletion works in place: the
// content and permissions go and a fixed text replaces the old one, but modifie survives.
TEST(OperationsMessages, Suppression) {
    MessagePoste m;
    m.texte = "x";
    m.vocal = VocalMessage{};
    m.pieces.push_back({});
    m.reactions.push_back({});
    m.modifie = true;
    marquer_message_supprime(m);
    EXPECT_TRUE(m.supprime);
    EXPECT_EQ(m.texte, "Message supprimé");
    EXPECT_FALSE(m.vocal);
    EXPECT_TRUE(m.pieces.empty() && m.reactions.empty());
    EXPECT_EQ(m.peut, (PeutMessage{false, false, false}));
    EXPECT_TRUE(m.modifie);
}

}  // namespace
}  // namespace quorlin::standard::modeles::messages
