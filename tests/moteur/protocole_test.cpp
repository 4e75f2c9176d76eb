/*
 * Exercises both directions of the engine's text protocol. Outgoing commands become JSON objects
 * wrapped in netstrings: byte count, colon, payload, comma. Incoming bytes gather in a buffer
 * owned by the caller, from which extraire_trames cuts the complete frames; lire_trame then sorts
 * the JSON of one frame into a reply, an event or std::monostate. The tests follow that path from
 * framing and its limits to the fields of the events, and end with the helpers that read ring
 * lists and decimal numbers.
 */
#include "moteur/protocole.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlin::moteur::protocole {
namespace {

using Trames = std::vector<std::string>;

TEST(Netstring, EncodageEtCommande) {
    EXPECT_EQ(encoder_netstring(""), "0:,");
    // The count is in bytes, not characters: é takes two bytes in UTF-8, so five letters give 6.
    EXPECT_EQ(encoder_netstring("héllo"), "6:héllo,");
    // The length counts bytes of the JSON text, escapes included.
    EXPECT_EQ(encoder_commande({"quit", ""}, "t12"), R"(44:{"command":"quit","params":"","token":"t12"},)");
    // The two quotes and the backslash each gain an escape byte, so the 25-byte parameter fills 28
    // bytes and the whole object 72.
    EXPECT_EQ(encoder_commande({"uanew", "<sip:a@b>;auth_pass=\"x\\y\""}, "t1"),
              R"(72:{"command":"uanew","params":"<sip:a@b>;auth_pass=\"x\\y\"","token":"t1"},)");
    // The line feed becomes two bytes and byte 0x01 becomes six, so four bytes of input fill ten
    // of the 53.
    EXPECT_EQ(encoder_commande({"dial", std::string("a\nb\x01", 4)}, "t2"),
              R"(53:{"command":"dial","params":"a\nb\u0001","token":"t2"},)");
}

// The buffer is both input and output: complete frames are cut off its front and the start of an
// unfinished one stays. The caller has to keep the same string between reads and append to it.
TEST(Netstring, ExtraireTramesParMorceaux) {
    std::string tampon = "5:hello,3:ab";
    auto lues = extraire_trames(tampon);
    ASSERT_TRUE(lues);
    EXPECT_EQ(*lues, Trames{"hello"});
    EXPECT_EQ(tampon, "3:ab");
    tampon += "c";
    lues = extraire_trames(tampon);
    ASSERT_TRUE(lues);
    // An empty list is a success that means more bytes are needed; a malformed buffer gives a
    // false result instead.
    EXPECT_TRUE(lues->empty());
    EXPECT_EQ(tampon, "3:abc");
    // This append ends the pending frame as "3:abc," and brings a whole empty frame "0:," behind
    // it.
    tampon += ",0:,";
    lues = extraire_trames(tampon);
    ASSERT_TRUE(lues);
    EXPECT_EQ(*lues, (Trames{"abc", ""}));
    EXPECT_TRUE(tampon.empty());
}

TEST(Netstring, Bornes) {
    struct Cas {
        std::string nom;
        std::string tampon;
        bool malforme;
        Trames trames;
    };
    // The limit is inclusive: a payload of exactly TAILLE_MAX_TRAME bytes still passes.
    const std::string grand(TAILLE_MAX_TRAME, 'x');
    // At most nine digits may precede the colon, leading zeros included, and a sign is refused.
    // Without a colon, ten bytes still wait but an eleventh makes the buffer malformed. A length
    // above the maximum is refused from the header alone, before any payload arrives. In the last
    // row a bad terminator fails the whole call, so the valid "a" before it is not returned.
    const Cas cas[] = {
        {"dix octets sans deux-points attendent", "1234567890", false, {}},
        {"onze octets sans deux-points", "12345678901", true, {}},
        {"dix chiffres", "0000000001:a,", true, {}},
        {"neuf chiffres avec des zéros en tête", "000000001:a,", false, {"a"}},
        {"longueur vide", ":a,", true, {}},
        {"signe", "+1:a,", true, {}},
        {"pas un chiffre", "1a:a,", true, {}},
        {"taille maximale", std::to_string(TAILLE_MAX_TRAME) + ":" + grand + ",", false, {grand}},
        {"un octet de trop", std::to_string(TAILLE_MAX_TRAME + 1) + ":", true, {}},
        {"fin autre que la virgule, après une trame valide", "1:a,1:bc", true, {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // extraire_trames edits its argument, so it works on a copy of the const row.
        std::string tampon = c.tampon;
        auto lues = extraire_trames(tampon);
        EXPECT_EQ(!lues, c.malforme);
        if (lues) {
            EXPECT_EQ(*lues, c.trames);
        }
    }
}

// Unwraps an event for comparison. ADD_FAILURE is used because the fatal ASSERT macros cannot
// appear in a function that returns a value; the recorded failure still fails the test when the
// row happens to expect EvenementIgnore.
EvenementMoteur evenement(const std::string& json) {
    auto lue = lire_trame(json);
    if (auto* e = std::get_if<EvenementMoteur>(&lue)) return *e;
    ADD_FAILURE() << "pas un événement : " << json;
    return EvenementIgnore{};
}

// std::monostate means that the frame gave neither a reply nor an event. It differs from
// EvenementIgnore, which is an event whose type or content has no use here.
bool ignoree(const std::string& json) { return std::holds_alternative<std::monostate>(lire_trame(json)); }

TEST(LireTrame, ReponsesEtTramesIgnorees) {
    // std::get throws if the variant holds something else, which GoogleTest reports as a failure
    // of this test.
    EXPECT_EQ(std::get<ReponseControle>(lire_trame(R"({"response":true,"ok":true,"data":"call id: 1","token":"t3"})")),
              (ReponseControle{"t3", true, "call id: 1"}));
    // Mistyped members take their defaults.
    EXPECT_EQ(std::get<ReponseControle>(lire_trame(R"({"response":true,"ok":"true","data":5,"token":7})")),
              (ReponseControle{"", false, ""}));
    // A reply is never read as an event.
    EXPECT_TRUE(std::holds_alternative<ReponseControle>(
        lire_trame(R"({"response":true,"event":true,"type":"CALL_HOLD","token":"t1"})")));

    // A reply needs a boolean "response", and the string "true" is not enough. A CALL_RTCP with an
    // id but no statistics, or with statistics but neither an id nor an "rx" part, also ends here
    // rather than as EvenementIgnore.
    for (const std::string json : {"pas du json", "[1,2]", R"({"response":"true","token":"t1"})",
                                   R"({"event":false,"type":"CALL_HOLD"})",
                                   R"({"event":"TRUE","type":"CALL_HOLD"})", R"({"type":"CALL_HOLD"})",
                                   R"({"event":true,"type":"CALL_RTCP","id":"1"})",
                                   R"({"event":true,"type":"CALL_RTCP","rtcp_stats":{"tx":{}}})"}) {
        SCOPED_TRACE(json);
        EXPECT_TRUE(ignoree(json));
    }
}

// Empty or missing optional texts become nullopt, while a missing id or peeruri becomes an empty
// string. An incoming call takes one of three forms: with a usable replacement header it is
// AppelEntrantRemplacant, otherwise with an account AppelEntrantSurCompte, otherwise AppelEntrant.
// The header name ignores case; its list is trimmed and loses duplicates, empty entries and names
// with an inner space, so " r1 , r2,r1,,r 3, r4 " leaves r1, r2 and r4.
TEST(LireTrame, Evenements) {
    struct Cas {
        std::string json;
        EvenementMoteur attendu;
    };
    // Loss is a percentage of received plus lost packets: 5 / (95 + 5) gives 5.0, and a negative
    // loss gives 0. Jitter and round trip are divided by 1,000, so 12000 gives 12.0. A recording
    // path is the whole text after the second comma, further commas included. The voice-mail count
    // is the number before the slash, and nullopt when it is missing, not a number or too large
    // for 32 bits.
    const Cas cas[] = {
        {R"({"event":"true","type":"CALL_HOLD","id":"c1"})", AttenteDistante{"c1"}},
        {R"({"event":true,"type":"REGISTERING","param":"x","accountaor":"sip:a@b"})",
         InscriptionCompte{false, true, std::nullopt, "sip:a@b"}},
        {R"({"event":true,"type":"REGISTER_OK","param":"","accountaor":""})",
         InscriptionCompte{true, false, std::nullopt, std::nullopt}},
        {R"({"event":true,"type":"REGISTER_OK","param":"200 OK"})",
         InscriptionCompte{true, false, "200 OK", std::nullopt}},
        {R"({"event":true,"type":"REGISTER_FAIL","param":"401 Unauthorized","accountaor":"sip:a@b"})",
         InscriptionCompte{false, false, "401 Unauthorized", "sip:a@b"}},
        {R"({"event":true,"type":"FALLBACK_FAIL"})", InscriptionCompte{false, false, std::nullopt, std::nullopt}},
        {R"({"event":true,"type":"CALL_INCOMING","id":"c1","peeruri":"sip:1@x","peerdisplayname":"","accountaor":""})",
         AppelEntrant{"c1", "sip:1@x", std::nullopt}},
        {R"({"event":true,"type":"CALL_INCOMING","id":"c1","peerdisplayname":"Jo","accountaor":"sip:a@b"})",
         AppelEntrantSurCompte{"c1", "", "Jo", "sip:a@b"}},
        {R"({"event":true,"type":"CALL_INCOMING","id":"c2","peeruri":"sip:1@x",
             "entetes":{"x-remplace-SONNERIE":" r1 , r2,r1,,r 3, r4 "}})",
         AppelEntrantRemplacant{"c2", "sip:1@x", std::nullopt, std::nullopt, {"r1", "r2", "r4"}}},
        {R"({"event":true,"type":"CALL_INCOMING","id":"c2","entetes":{"X-Remplace-Sonnerie":12}})",
         AppelEntrant{"c2", "", std::nullopt}},
        {R"({"event":true,"type":"CALL_OUTGOING","id":"c3","peeruri":"sip:2@x"})", AppelSortant{"c3", "sip:2@x"}},
        {R"({"event":true,"type":"CALL_OUTGOING"})", AppelSortant{"", ""}},
        {R"({"event":true,"type":"CALL_RINGING","id":"c3"})", AppelSonne{"c3"}},
        {R"({"event":true,"type":"CALL_PROGRESS","id":"c3"})", AppelSonne{"c3"}},
        {R"({"event":true,"type":"CALL_ESTABLISHED","id":"c3"})", AppelEtabli{"c3"}},
        {R"({"event":true,"type":"CALL_CLOSED","id":"c3","param":"Connection reset by user"})",
         AppelClos{"c3", "Connection reset by user"}},
        {R"({"event":true,"type":"CALL_RESUME","id":"c3"})", RepriseDistante{"c3"}},
        {R"({"event":true,"type":"CALL_MENC","id":"c3","param":"0,audio,extra"})", VoixChiffree{"c3"}},
        {R"({"event":true,"type":"CALL_MENC","id":"c3","param":"0,video"})", EvenementIgnore{}},
        {R"({"event":true,"type":"CALL_MENC","id":"c3","param":"1,audio"})", EvenementIgnore{}},
        {R"({"event":true,"type":"CALL_MENC","id":"c3"})", EvenementIgnore{}},
        {R"({"event":true,"type":"REFER","id":"c3","param":"sip:3@x"})", TransfertDemande{"c3", "sip:3@x"}},
        {R"({"event":true,"type":"TRANSFER","id":"c3"})", TransfertDemande{"c3", std::nullopt}},
        {R"({"event":true,"type":"TRANSFER_FAILED","id":"c3","param":"486"})", TransfertEchoue{"c3", "486"}},
        {R"({"event":true,"type":"CALL_RTCP","id":"c3","rtcp_stats":{"rx":{"sent":95,"lost":5,"jit":12000},"rtt":48000}})",
         MesuresRtcp{"c3", 5.0, 12.0, 48.0}},
        {R"({"event":true,"type":"CALL_RTCP","id":"c3","rtcp_stats":{"rx":{"sent":0,"lost":-3,"jit":1.5e3},"rtt":"x"}})",
         MesuresRtcp{"c3", 0.0, 1.5, 0.0}},
        {R"({"event":true,"type":"CALL_RTCP","id":"c3","rtcp_stats":{"rx":null,"rtt":2000}})",
         MesuresRtcp{"c3", 0.0, 0.0, 2.0}},
        {R"({"event":true,"type":"MODULE","param":"sndfile,dump,/d/a,b,c.wav"})",
         EnregistrementOuvert{"/d/a,b,c.wav"}},
        {R"({"event":true,"type":"MODULE","param":"sndfile,close_enc,/d/x.wav"})", EnregistrementFerme{"/d/x.wav"}},
        {R"({"event":true,"type":"MODULE","param":"sndfile,close_dec,/d/y.wav"})", EnregistrementFerme{"/d/y.wav"}},
        {R"({"event":true,"type":"MODULE","param":"sndfile,echec,/d/z-dec.wav"})", EnregistrementEchoue{"/d/z-dec.wav"}},
        {R"({"event":true,"type":"MODULE","param":"sndfile,dump"})", EvenementIgnore{}},
        {R"({"event":true,"type":"MODULE","param":"autre,dump,/x"})", EvenementIgnore{}},
        {R"({"event":true,"type":"MWI_NOTIFY","param":"Messages-Waiting: yes\r\n  VOICE-MESSAGE:  3 / 8 (1/2)\r\n"})",
         MessagerieVocale{3}},
        {R"({"event":true,"type":"MWI_NOTIFY","param":"Voice-Message: +2/8"})", MessagerieVocale{2}},
        {R"({"event":true,"type":"MWI_NOTIFY","param":"Voice-Message: beaucoup/8"})", MessagerieVocale{std::nullopt}},
        {R"({"event":true,"type":"MWI_NOTIFY","param":"Voice-Message: 4294967296/0"})", MessagerieVocale{std::nullopt}},
        {R"({"event":true,"type":"MWI_NOTIFY","param":"Messages-Waiting: no"})", MessagerieVocale{std::nullopt}},
        {R"({"event":true,"type":"MWI_NOTIFY"})", MessagerieVocale{std::nullopt}},
        {R"({"event":true,"type":"EXIT"})", MoteurArrete{}},
        {R"({"event":true,"type":"SHUTDOWN"})", MoteurArrete{}},
        {R"({"event":true,"type":"call_hold","id":"c3"})", EvenementIgnore{}},
        {R"({"event":true})", EvenementIgnore{}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(evenement(c.json), c.attendu);
    }
}

TEST(LireTrame, SonneriesRemplaceesBornees) {
    const std::string long256(256, 'a');
    const std::string long257(257, 'b');
    // The spaces are spelled as UTF-8 bytes in an ordinary literal, since a raw one would keep the
    // backslashes. A no-break space inside "r x" drops that entry, while the em spaces around "y"
    // are trimmed away; 256 characters pass and 257 do not.
    const auto json = R"({"entetes":{"X-Remplace-Sonnerie":")" + long256 + "," + long257 +
                      ",r\xc2\xa0x,\xe2\x80\x83y\xe2\x80\x83\"}}";
    auto valeur = commun::json::analyser(json);
    ASSERT_TRUE(valeur);
    // The function receives the whole event object and finds "entetes" in it by itself.
    EXPECT_EQ(lire_sonneries_remplacees(*valeur), (std::vector<std::string>{long256, "y"}));
}

TEST(LireTrame, DecimalU32) {
    EXPECT_EQ(lire_decimal_u32("4294967295"), 4294967295u);
    EXPECT_EQ(lire_decimal_u32("+7"), 7u);
    // The entire text must be digits after at most one plus sign. 4294967296 is one above the
    // largest 32-bit value and is refused, not wrapped to 0.
    for (std::string_view faux : {"", "+", "-1", "4294967296", "1 2", "0x10", "++1"}) {
        SCOPED_TRACE(faux);
        EXPECT_FALSE(lire_decimal_u32(faux));
    }
}

}  // namespace
}  // namespace quorlin::moteur::protocole
