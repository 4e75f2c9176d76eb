/*
 * Checks how station messages are read from JSON, normalised, written back out for the page and
 * merged into a kept list. Single messages go through a small helper that parses a literal and
 * hands the value to the message reader. Whole replies are read twice, straight from their text
 * and through a parsed document built here as a reference, and both results must agree, refusals
 * included. The merge tests build messages in memory and look at three things after a call: the
 * kept list, the messages returned as new, and those handed back as removed. The tests share no
 * state, so they can run in any order.
 */
#include "standard/modeles/messages.hpp"

#include "commun/json_direct.hpp"
#include "json_essai.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlin::standard::modeles::messages {
namespace {

namespace json = commun::json;

using postes::essai::analyser;

// The text must be valid JSON, since the parse result is unwrapped without a check. Without an
// organisation argument the reader gets an empty optional, as if the caller had none to offer.
std::optional<MessagePoste> lire(std::string_view texte, std::optional<std::string> organisation = {}) {
    return lire_message_poste(analyser(texte), organisation);
}

// Each case changes one thing in a small message, so a failure points at one rule. A missing
// member is accepted where a null one may not be: no author reads, "auteur":null refuses the
// message, yet "vocal":null is allowed.
TEST(MessagesPoste, LectureTolerante) {
    struct Cas {
        std::string_view nom;
        std::string texte;
        // Here this says whether the message can be read at all, not its read flag.
        bool lu;
    };
    // Only an empty id is refused; one made of a space passes. Numbers must be whole and fit their
    // field: 12.0 is refused though its value is whole, 4294967296 is one more than 32 unsigned
    // bits hold, and 256 is one more than a wave byte holds. One bad number deep in a list refuses
    // the whole message.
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
        // Names the case in a failure message, as the expectation below is the same line for every
        // case.
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(lire(c.texte).has_value(), c.lu);
    }
}

TEST(MessagesPoste, Normalisation) {
    // No text: unreadable, and an author without a name is named for it.
    auto m = lire(R"({"id":"m","fil":"f","auteur":{"libelle":"  "},"envoi":"en_cours","erreur":"x"})");
    // An assertion rather than an expectation: the lines below dereference the message, so the
    // test must stop here if there is none.
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->illisible);
    EXPECT_FALSE(m->texte);
    EXPECT_EQ(m->auteur.libelle, "Auteur illisible");
    // The sending state and its error are dropped when they come from the JSON, although both were
    // given as valid strings.
    EXPECT_FALSE(m->envoi);
    EXPECT_FALSE(m->erreur);

    // An empty text is still a text, so the message stays readable. The label holds only a
    // no-break space and a plain space, which counts as blank, and the name put in its place is
    // the one for readable messages.
    m = lire(R"({"id":"m","fil":"f","texte":"","auteur":{"libelle":"\u00a0 "}})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->illisible);
    EXPECT_EQ(m->texte, "");
    EXPECT_EQ(m->auteur.libelle, "Collègue");

    // A text with the unreadable mark loses its text.
    m = lire(R"({"id":"m","fil":"f","texte":"secret","illisible":true,"auteur":{"libelle":" Ana "}})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->texte);
    // A label that isn't blank is kept as it came, outer spaces included.
    EXPECT_EQ(m->auteur.libelle, " Ana ");

    // Null and missing read flags are both unknown.
    EXPECT_EQ(lire(R"({"id":"m","fil":"f","lu":null})")->lu, std::nullopt);
    EXPECT_EQ(lire(R"({"id":"m","fil":"f"})")->lu, std::nullopt);

    // The caller's organisation fills a missing one, never an empty one.
    EXPECT_EQ(lire(R"({"id":"m","fil":"f"})", "org-1")->organisation, "org-1");
    // An empty string counts as an organisation given, so "org-1" doesn't replace it.
    EXPECT_EQ(lire(R"({"id":"m","fil":"f","organisation":""})", "org-1")->organisation, "");
    EXPECT_EQ(lire(R"({"id":"m","fil":"f"})")->organisation, std::nullopt);
}

// The envelope is strict where its list is lenient: a member of the wrong type refuses the whole
// reply, while an element that is no message is only left out. In the second case the list has two
// elements, the number 1 and a message, and one message comes out.
TEST(MessagesPoste, EnveloppeDuReleve) {
    struct Cas {
        std::string_view corps;
        bool lisible;
        std::size_t messages;
    };
    const Cas cas[] = {
        {"{}", true, 0},
        {R"({"messages":[1,{"id":"m","fil":"f"}],"curseur":"c","nonLus":3,"organisation":null})", true, 1},
        {R"({"messages":null})", false, 0},
        {R"({"nonLus":"3"})", false, 0},
        {R"({"curseur":4})", false, 0},
        {R"({} {})", false, 0},
        {"pas du json", false, 0},
        {R"([])", false, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        auto r = lire_reponse_messages(c.corps, std::nullopt);
        // Must stop on a mismatch, before the result is used.
        ASSERT_EQ(r.ok(), c.lisible);
        if (r) {
            EXPECT_EQ(r->messages.size(), c.messages);
        }
    }
    // Members missing from the reply stay unset; a missing unread count does not become 0.
    auto r = lire_reponse_messages("{}", std::nullopt);
    EXPECT_FALSE(r->curseur);
    EXPECT_FALSE(r->nonLus);
    EXPECT_FALSE(r->organisation);
}

// The reply as a parsed document: its members checked on the document, each element of its
// messages read on its own.
struct EnveloppeDocument {
    std::optional<std::string> curseur;
    // Kept as plain JSON values so that an element of any shape passes the envelope; typed
    // messages here would let one bad element refuse the reply.
    std::vector<json::Valeur> messages;
    // A count of 4294967296 doesn't fit, which makes it one of the refused envelopes below.
    std::optional<std::uint32_t> nonLus;
    std::optional<std::string> organisation;
};
// The pointer only selects this overload by its type and is never read. The names listed are the
// JSON keys, each tied to the member it fills.
inline constexpr auto champs(const EnveloppeDocument*) {
    using R = EnveloppeDocument;
    return std::tuple{champ("curseur", &R::curseur), champ("messages", &R::messages), champ("nonLus", &R::nonLus),
                      champ("organisation", &R::organisation)};
}
// Takes the options under the name of the real reply rather than this struct's, because the
// refusal texts of the two readings are compared for equality below.
inline constexpr commun::json::OptionsRecord options_record(const EnveloppeDocument*) {
    return options_message("ReponseMessages");
}

// The reference reading. It refuses only when the envelope does, and turns that error into its
// text so that it can be compared with the direct reading's.
commun::Resultat<ReponseMessages> par_le_document(std::string_view corps, const std::optional<std::string>& demandee) {
    auto enveloppe = json::lire<EnveloppeDocument>(corps);
    if (!enveloppe) return commun::erreur(enveloppe.erreur().texte());
    // The braces fill the members by position; the empty pair is the message list, filled by the
    // loop.
    ReponseMessages reponse{enveloppe->curseur, {}, enveloppe->nonLus, enveloppe->organisation};
    // An element that can't be read is skipped and the order of the others is kept. The envelope's
    // organisation goes before the one asked for: with "org-1" in the envelope and "org-0" asked,
    // a message without its own gets "org-1".
    for (const auto& valeur : enveloppe->messages)
        if (auto m = lire_message_poste(valeur, reponse.organisation ? reponse.organisation : demandee))
            reponse.messages.push_back(std::move(*m));
    return reponse;
}

// The reply read straight from its text gives what reading it through its parsed document gives:
// the same messages, normalised, and the same refusals.
TEST(MessagesPoste, ReleveLuDirectement) {
    // A message with nearly every member filled, several at the edge of their range:
    // 18446744073709551615 is the largest 64-bit unsigned value and 4294967295 the largest 32-bit
    // one. It also holds a negative zero, an emoji written as a surrogate pair, and nulls where
    // they are allowed.
    const std::string complet =
        R"({"id":"m1","fil":"f1","type":"direct","etablissement":"Nord","auteur":{"type":"poste","id":"p2",)"
        R"("libelle":"Accueil","moi":false,"signature":"A.","occupant":{"id":"o1","nom":"Marie"}},"texte":"Salut",)"
        R"("envoyeLe":"2026-01-01T10:00:00Z","lu":false,"curseur":"c1","illisible":false,"destinataires":["p1"],)"
        R"("lusPar":["p3"],"organisation":"org-2","envoi":"en_cours","erreur":"x","action":{"type":"rappel",)"
        R"("prise":{"poste":"p4","le":"hier","par":null,"id":"i","libelle":"L"},"parMoi":true},"genre":"vocal",)"
        R"("vocal":{"dureeMs":18446744073709551615,"mime":"audio/ogg","ondes":[0,255],"url":"u","expire":null,)"
        R"("messagerie":true,"transcription":"t","urgent":true,"nonTranscrit":false},"pieces":[{"id":"pc",)"
        R"("nom":"n.pdf","mime":"application/pdf","genre":"document","taille":-0,"url":"u2","expire":"demain"}],)"
        R"("reponseA":{"id":"m0","auteur":"B","extrait":"e","indisponible":true},"modifie":true,)"
        R"("modifieLe":"2026-01-02","supprime":false,"reactions":[{"emoji":"\ud83d\udc4d","nombre":4294967295,)"
        R"("moi":true,"par":[{"type":"membre","id":"m-2"}]}],"peut":{"modifier":true,"supprimer":false,)"
        R"("repondre":true},"appel":{"ref":"r","titre":"T","rappel":{"cible":"0612","disponible":true,)"
        R"("numeroAffiche":null},"sms":{"disponible":false,"raison":"non"}},"destinatairesMembres":["m1"],)"
        R"("lusParMembres":[]})";
    // Each is well-formed JSON, so it spoils only its own element and not the reply around it. The
    // faults lie at different depths, from an element that is no object down to a wrong type
    // inside a nested record.
    const std::string mauvais[] = {
        R"(1)", R"("m")", "null", "[]", R"({"id":"","fil":"f"})", R"({"id":"m"})",
        R"({"id":"m","fil":"f","auteur":null})", R"({"id":"m","fil":"f","pieces":[{"taille":12.0}]})",
        R"({"id":"m","fil":"f","reactions":[{"nombre":4294967296}]})", R"({"id":"m","fil":"f","vocal":{"ondes":[256]}})",
        R"({"id":"m","fil":"f","vocal":{"dureeMs":18446744073709551616}})", R"({"id":"m","fil":"f","lu":"true"})",
        R"({"id":"m","fil":"f","destinataires":null})", R"({"id":"m","fil":"f","appel":{"rappel":{"disponible":1}}})",
        R"({"id":"m","fil":"f","action":{"prise":{"poste":{}}}})", R"({"id":"m","fil":"f","auteur":{"occupant":[]}})",
    };
    std::string tous = R"({"curseur":"c9","messages":[)" + complet;
    // A good message follows each bad one, which shows that reading picks up at the right place
    // after a refusal, whatever depth it happened at. Its id of one space is valid, and its
    // unknown member has to be skipped.
    for (const auto& m : mauvais) tous += "," + m + R"(,{"id":" ","fil":"g","x":{"y":[null,{}]},"auteur":{"libelle":" "}})";
    tous += R"(],"nonLus":7})";
    // No expected result stands beside a case: the reference reading supplies it. The case ending
    // in '\0' is built as a string plus a character so that the zero byte counts in its length, 16
    // bytes instead of 15.
    const std::string cas[] = {
        "{}",
        tous,
        R"({"organisation":"org-1","messages":[{"id":"a","fil":"f"},{"id":"b","fil":"f","organisation":""}]})",
        R"({"messages":[{"id":"a","fil":"f","organisation":null}],"organisation":"org-1"})",
        R"({"messages":[{"id":"a","fil":"f","texte":"t","illisible":true,"auteur":{"libelle":"  "}}]})",
        // The envelope refused whole.
        R"({"messages":null})", R"({"messages":{}})", R"({"nonLus":"3"})", R"({"nonLus":4294967296})",
        R"({"curseur":4})", R"({"organisation":[]})", "[]", "pas du json", R"({} {})",
        std::string(R"({"messages":[]})") + '\0',
        // A key given twice, even inside a message that cannot be read or a member no record lists.
        R"({"messages":[{"id":"a","fil":"f","id":"b"}]})",
        R"({"messages":[{"id":"a","fil":"f","lu":"x","fil":"g"}]})",
        R"({"messages":[{"id":"a","fil":"f","x":{"z":1,"z":2}}]})",
        R"({"messages":[],"messages":[]})",
    };
    for (const auto& corps : cas) {
        SCOPED_TRACE(corps);
        // Each reply is read without and with an asked organisation, since the fallback changes
        // the messages that have none of their own.
        for (const auto& demandee : {std::optional<std::string>{}, std::optional<std::string>{"org-0"}}) {
            const auto attendu = par_le_document(corps, demandee);
            const auto lu = lire_reponse_messages(corps, demandee);
            // If only one reading succeeds, the message printed is the error of the one that
            // failed.
            ASSERT_EQ(lu.ok(), attendu.ok()) << (attendu ? lu.erreur() : attendu.erreur());
            // A refused reply has no value to compare, so only the error texts are checked.
            if (!lu) {
                EXPECT_EQ(lu.erreur(), attendu.erreur());
                continue;
            }
            EXPECT_EQ(lu->curseur, attendu->curseur);
            EXPECT_EQ(lu->nonLus, attendu->nonLus);
            EXPECT_EQ(lu->organisation, attendu->organisation);
            EXPECT_EQ(lu->messages, attendu->messages);
            // Read straight, not through the document a refusal goes back to.
            ReponseMessages direct;
            // The comparisons above would also hold if the direct reading gave up and the document
            // supplied the answer; this call rules that out for each reply that was accepted.
            EXPECT_TRUE(json::detail::lire_direct(corps, *json::detail::plan_valeur<ReponseMessages>(), &direct));
        }
    }
    // Guards against both readings losing the same messages: the full one plus one good message
    // after each of the 16 bad ones makes 17.
    EXPECT_EQ(lire_reponse_messages(tous, std::nullopt)->messages.size(), 1 + std::size(mauvais));
}

TEST(MessagesPoste, FormeDePage) {
    auto m = lire(R"({"id":"m1","fil":"f1","type":"direct","auteur":{"type":"poste","id":"p2","libelle":"Accueil",
        "occupant":{"id":"o1"}},"texte":"Salut","envoyeLe":"2026-01-01T10:00:00Z","lu":false,"curseur":"c1",
        "genre":"vocal","vocal":{"dureeMs":1200,"mime":"audio/ogg","ondes":[1,2],"url":"u"}})");
    ASSERT_TRUE(m);
    // Compared as text, so the order of the members counts too. Members missing from the input are
    // still written, as null, false or an empty list; the occupant's missing name, for one, comes
    // out as null.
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
    // An unknown read flag must come out as null, not as false, which would mean unread.
    m->lu.reset();
    m->auteur.occupant.reset();
    // Built after the changes above, since the page is a separate value made from the message at
    // the time of the call.
    const auto page = page_message_poste(*m);
    // Of the four optional members only the two just set appear; the other two are left out
    // instead of being written as false.
    EXPECT_EQ(json::ecrire(page["vocal"]),
              R"({"dureeMs":1200,"mime":"audio/ogg","ondes":[1,2],"url":"u","expire":null,"transcription":"","urgent":true})");
    EXPECT_TRUE(page["lu"].is_null());
    EXPECT_TRUE(page["auteur"]["occupant"].is_null());
    std::string texte;
    // The message can also be written straight to a string, which must match the page form byte
    // for byte.
    serialiser_message_poste(*m, texte);
    EXPECT_EQ(texte, json::ecrire(page));
}

TEST(MessagesPoste, TexteCourt) {
    struct Cas {
        // An empty optional stands for a missing member and is passed as a null pointer.
        std::optional<json::Valeur> valeur;
        std::optional<std::string> attendu;
    };
    // Each of the 100 letters takes two bytes in UTF-8, so this makes 200 bytes and is accepted,
    // next to 201 plain letters refused.
    std::string deux_cents;
    for (int i = 0; i < 100; ++i) deux_cents += "é";
    // Anything that isn't a usable short text gives no value: missing, not a string, empty, too
    // long, or holding a control character such as a line feed or U+0085. What is accepted comes
    // back unchanged, outer spaces included.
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

// The defaults, unread and not one's own, describe a message the merge reports as new; a test
// changes one of them to get a message that isn't. The text, cursor and sending state stay unset.
MessagePoste message(std::string id, std::string envoye, std::optional<bool> lu = false, bool moi = false) {
    MessagePoste m;
    m.id = std::move(id);
    m.fil = "f";
    m.envoyeLe = std::move(envoye);
    m.lu = lu;
    m.auteur.moi = moi;
    return m;
}

// Reduces a list to its ids in order, so that one comparison checks content, count and order.
std::vector<std::string> ids(const std::vector<MessagePoste>& liste) {
    std::vector<std::string> resultat;
    for (const auto& m : liste) resultat.push_back(m.id);
    return resultat;
}

TEST(MessagesPoste, Fusion) {
    std::vector<MessagePoste> gardes{message("a", "2026-01-01"), message("b", "2026-01-03")};
    // Same id as a kept message but a later time. It replaces the old one and moves to the end,
    // and it isn't new although it is unread.
    auto remplace = message("a", "2026-01-05", false);
    remplace.texte = "modifié";
    // An unset read flag is not taken as unread, so this message is kept without being reported as
    // new.
    auto inconnu = message("c", "2026-01-02", std::nullopt);
    auto de_moi = message("d", "2026-01-02", false, true);
    auto nouveau = message("e", "2026-01-04", false);
    auto lu = message("f", "2026-01-04", true);
    std::vector<MessagePoste> sortis;
    const auto nouveaux = fusionner_messages(gardes, {remplace, inconnu, de_moi, nouveau, lu}, &sortis);
    // Only the unread message of another station that was not kept yet is new.
    EXPECT_EQ(ids(nouveaux), std::vector<std::string>{"e"});
    // Sorted by sending time: c and d share the 2nd, b is on the 3rd, e and f share the 4th, and a
    // is now on the 5th. With equal times and no cursor, the order of arrival decides.
    EXPECT_EQ(ids(gardes), (std::vector<std::string>{"c", "d", "b", "e", "f", "a"}));
    EXPECT_EQ(gardes.back().texte, "modifié");
    // The message replaced is handed back, to be freed once the lock is let go.
    ASSERT_EQ(ids(sortis), std::vector<std::string>{"a"});
    // The one handed back is the old version, which had no text, not the replacement.
    EXPECT_EQ(sortis[0].texte, std::nullopt);
}

TEST(MessagesPoste, OrdreDeFusion) {
    // A message being sent goes after every sent one; equal times fall back on the cursor, then
    // on the order they came in.
    auto en_envoi = message("z", "2000-01-01");
    // Its time is the earliest of all, so only the sending state can put it last.
    en_envoi.envoi = "en_cours";
    auto c2 = message("x2", "2026-01-01");
    c2.curseur = "2";
    auto c1 = message("x1", "2026-01-01");
    c1.curseur = "1";
    auto c1bis = message("x1bis", "2026-01-01");
    c1bis.curseur = "1";
    std::vector<MessagePoste> gardes{en_envoi};
    // The three messages of 2026 tie on time: cursor "1" goes before "2", and x1 stays before
    // x1bis because it came first. The list of removed messages is optional and left out here.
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
    // Fills the list exactly to its limit. The ids and times run from 1000 to 1499, all four
    // digits, so text order is also number order.
    for (int i = 0; i < 500; ++i) gardes.push_back(message(std::to_string(1000 + i), std::to_string(1000 + i), true));
    std::vector<MessagePoste> sortis;
    // The 501st message pushes out the oldest, "1000", which is handed back in the same list as
    // replaced messages.
    const auto nouveaux = fusionner_messages(gardes, {message("neuf", "9999")}, &sortis);
    ASSERT_EQ(gardes.size(), 500u);
    EXPECT_EQ(gardes.front().id, "1001");
    EXPECT_EQ(gardes.back().id, "neuf");
    EXPECT_EQ(ids(nouveaux), std::vector<std::string>{"neuf"});
    EXPECT_EQ(ids(sortis), std::vector<std::string>{"1000"});
    // Out of order too: the oldest goes, handed back.
    sortis.clear();
    // The limit applies after sorting: the incoming message is itself the oldest, so it goes
    // straight out and the kept list doesn't change.
    fusionner_messages(gardes, {message("ancien", "0000")}, &sortis);
    EXPECT_EQ(gardes.front().id, "1001");
    EXPECT_EQ(ids(sortis), std::vector<std::string>{"ancien"});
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
    // Moved so that the 80 MiB of text isn't copied for the call.
    fusionner_messages(gardes, std::move(recus));
    // Seven texts take 28 MiB and still fit with the rest of their messages; an eighth would bring
    // the texts alone to 32 MiB. The count is therefore tied to the byte bound and changes with
    // it.
    ASSERT_EQ(gardes.size(), 7u);
    EXPECT_EQ(gardes.front().id, "113");
    EXPECT_EQ(gardes.back().id, "119");
    EXPECT_EQ(gardes.back().texte->size(), std::size_t{4u << 20});
    // Each is counted by the size kept with it; one changed in place, its size cleared, counts
    // at its new size: the oldest goes.
    gardes[3].texte = std::string(8u << 20, 'a');
    // Zero means the size isn't known and has to be worked out again. A message changed in place
    // without this would go on counting at its old size.
    gardes[3].octets_page = 0;
    // Merging nothing still applies the byte bound to what is already kept.
    fusionner_messages(gardes, {});
    // The texts now add up to six times 4 MiB plus 8, or 32 MiB, which is too much. Dropping "113"
    // leaves 28 MiB, so one removal is enough.
    ASSERT_EQ(gardes.size(), 6u);
    EXPECT_EQ(gardes.front().id, "114");
}

}  // namespace
}  // namespace quorlin::standard::modeles::messages
