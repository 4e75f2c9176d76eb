// The stand-in's translation without an engine: commands in, baresip commands and core frames
// out, replies and events from a scripted baresip.

#include "relais.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorlin::relais {
namespace {

using moteur::protocole::CommandeControle;
using nlohmann::json;

std::string reponse(bool ok, const std::string& data, const std::string& token = "r") {
    return json{{"response", true}, {"ok", ok}, {"data", data}, {"token", token}}.dump();
}

std::string evenement(const std::string& type, const std::string& id, const std::string& direction = "incoming",
                      const std::string& param = "") {
    return json{{"event", true}, {"type", type}, {"class", "call"}, {"accountaor", "sip:moi@x"},
                {"direction", direction}, {"peeruri", "sip:lui@x"}, {"id", id}, {"param", param}}.dump();
}

std::string callstat(const std::string& id) {
    return "\n===== Call debug (OUTGOING) =====\n local_uri:  <sip:moi@x>\n peer_uri:   <sip:lui@x>\n af=AF_INET id=" +
           id + "\n direction: Outgoing\nSDP session\n";
}

// The types (or "reply") of the frames for the core, with the reply's data.
std::vector<std::string> resume(const Sorties& s) {
    std::vector<std::string> sortie;
    for (const auto& p : s.vers_coeur) {
        const auto j = json::parse(p);
        if (j.value("response", false))
            sortie.push_back(std::string(j.value("ok", false) ? "ok:" : "refus:") + j.value("data", ""));
        else
            sortie.push_back(j.value("type", "") + ":" + j.value("id", "") + j.value("param", ""));
    }
    return sortie;
}

using Commandes = std::vector<CommandeControle>;

TEST(Relais, NumerotationDonneLIdentifiantEtAppelSortantAvantLesAutres) {
    Relais r;
    auto s = r.commande_coeur("t1", "dial", "sip:lui@x");
    EXPECT_EQ(s.vers_moteur, (Commandes{{"dial", "sip:lui@x"}}));
    EXPECT_TRUE(r.trame_moteur(evenement("CALL_RINGING", "c1", "outgoing")).vers_coeur.empty());
    s = r.trame_moteur(reponse(true, ""));
    EXPECT_EQ(s.vers_moteur, (Commandes{{"callstat", ""}}));
    s = r.trame_moteur(reponse(true, callstat("c1")));
    EXPECT_EQ(resume(s), (std::vector<std::string>{"CALL_OUTGOING:c1sip:lui@x", "ok:call id: c1\n", "CALL_RINGING:c1"}));
}

TEST(Relais, NumerotationSansAppelNouveau) {
    // The current call is an older one, or there is none: no id rather than a wrong one.
    Relais r;
    r.trame_moteur(evenement("CALL_INCOMING", "ancien"));
    r.commande_coeur("t1", "dial", "sip:lui@x");
    r.trame_moteur(reponse(true, ""));
    EXPECT_EQ(resume(r.trame_moteur(reponse(true, callstat("ancien")))), (std::vector<std::string>{"ok:"}));
    r.commande_coeur("t2", "dial", "sip:lui@x");
    r.trame_moteur(reponse(true, ""));
    EXPECT_EQ(resume(r.trame_moteur(reponse(false, "no active call\n"))), (std::vector<std::string>{"ok:"}));
    // A refused dial is the engine's refusal.
    r.commande_coeur("t3", "dial", "pas une adresse");
    EXPECT_EQ(resume(r.trame_moteur(reponse(false, "invalid uri\n"))), (std::vector<std::string>{"refus:invalid uri\n"}));
}

// Commands on a named call go through "callfind", or name the call themselves (the guard's, so
// that a call arriving between two commands is never taken for it); an unknown call is refused
// without a word to baresip.
TEST(Relais, CommandesSurUnAppelNomme) {
    struct Cas {
        std::string nom, parametres;
        Commandes attendues;
    };
    const Cas cas[] = {
        {"accept", "c1", {{"quorlin_decrocher", "c1"}}},
        {"hangup", "c1", {{"callfind", "c1"}, {"hangup", ""}}},
        {"hangup", "c1 scode=486 reason=Busy", {{"callfind", "c1"}, {"hangup", ""}}},
        {"hold", "c1", {{"quorlin_attente", "yes c1"}}},
        {"resume", "c1", {{"quorlin_attente", "no c1"}}},
        {"callfind", "c1", {{"callfind", "c1"}}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom + " " + c.parametres);
        Relais r;
        r.trame_moteur(evenement("CALL_INCOMING", "c1"));
        Commandes envoyees;
        auto s = r.commande_coeur("t1", c.nom, c.parametres);
        std::vector<std::string> vers_coeur;
        for (int i = 0; i < 5 && !s.vers_moteur.empty(); ++i) {
            envoyees.insert(envoyees.end(), s.vers_moteur.begin(), s.vers_moteur.end());
            s = r.trame_moteur(reponse(true, "fait"));
        }
        EXPECT_EQ(envoyees, c.attendues);
        EXPECT_EQ(resume(s), (std::vector<std::string>{"ok:fait"}));

        Relais vide;
        const auto refus = vide.commande_coeur("t1", c.nom, c.parametres);
        EXPECT_TRUE(refus.vers_moteur.empty());
        EXPECT_EQ(resume(refus), (std::vector<std::string>{"refus:call not found (id=c1)\n"}));
    }
}

// The guard's refusals reach the core in clear: a hold or resume of a call not yet established,
// and a call the engine no longer has.
TEST(Relais, RefusDeLaGarde) {
    struct Cas {
        std::string nom, reponse, attendu;
    };
    const Cas cas[] = {
        {"hold", "call not established (id=c1)\n", "refus:" + std::string(REFUS_ATTENTE_NON_ETABLI)},
        {"resume", "call not established (id=c1)\n", "refus:" + std::string(REFUS_ATTENTE_NON_ETABLI)},
        {"hold", "call not found (id=c1)\n", "refus:call not found (id=c1)\n"},
        {"accept", "call not found (id=c1)\n", "refus:call not found (id=c1)\n"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom + " " + c.reponse);
        Relais r;
        r.trame_moteur(evenement("CALL_INCOMING", "c1"));
        EXPECT_EQ(r.commande_coeur("t1", c.nom, "c1").vers_moteur.size(), 1u);
        EXPECT_EQ(resume(r.trame_moteur(reponse(false, c.reponse))), (std::vector<std::string>{c.attendu}));
    }
}

TEST(Relais, CallfindQueBaresipNeTrouvePas) {
    Relais r;
    r.trame_moteur(evenement("CALL_INCOMING", "c1"));
    r.commande_coeur("t1", "hangup", "c1");
    const auto s = r.trame_moteur(reponse(true, "call not found (id=c1)\n"));
    EXPECT_TRUE(s.vers_moteur.empty());
    EXPECT_EQ(resume(s), (std::vector<std::string>{"refus:call not found (id=c1)\n"}));
}

// A failed blind transfer: the call still at the engine comes back as the failure; a call the
// engine dropped meanwhile is reported closed, with the failure as the reason.
TEST(Relais, TransfertEchoue) {
    struct Cas {
        std::string nom, reponse_callfind;
        bool ok;
        std::vector<std::string> vers_coeur;
    };
    const Cas cas[] = {
        {"appel gardé", "setting current call: c1\n", true, {"TRANSFER_FAILED:c1404 Not here"}},
        {"appel lâché", "call not found (id=c1)\n", true, {"CALL_CLOSED:c1404 Not here"}},
        {"appel lâché, refus", "call not found (id=c1)\n", false, {"CALL_CLOSED:c1404 Not here"}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Relais r;
        r.trame_moteur(evenement("CALL_ESTABLISHED", "c1", "outgoing"));
        auto s = r.trame_moteur(evenement("TRANSFER_FAILED", "c1", "outgoing", "404 Not here"));
        EXPECT_TRUE(s.vers_coeur.empty());
        EXPECT_EQ(s.vers_moteur, (Commandes{{"callfind", "c1"}}));
        EXPECT_EQ(resume(r.trame_moteur(reponse(c.ok, c.reponse_callfind))), c.vers_coeur);
        // Once reported closed, the call is unknown to commands, and a late close starts nothing.
        const bool ferme = c.vers_coeur.front().starts_with("CALL_CLOSED");
        EXPECT_EQ(r.commande_coeur("t1", "hold", "c1").vers_moteur.empty(), ferme);
    }
    // Closed before the engine answered: nothing more.
    Relais r;
    r.trame_moteur(evenement("CALL_ESTABLISHED", "c1", "outgoing"));
    r.trame_moteur(evenement("TRANSFER_FAILED", "c1", "outgoing", "404 Not here"));
    EXPECT_EQ(resume(r.trame_moteur(evenement("CALL_CLOSED", "c1", "outgoing", "bye"))),
              (std::vector<std::string>{"CALL_CLOSED:c1bye"}));
    EXPECT_TRUE(r.trame_moteur(reponse(true, "call not found (id=c1)\n")).vers_coeur.empty());
}

// Answering one call leaves the other ringing one as it is: one answer, no hold tried on it.
TEST(Relais, AccepterAvecUnAutreAppelQuiSonne) {
    Relais r;
    r.trame_moteur(evenement("CALL_INCOMING", "c1"));
    r.trame_moteur(evenement("CALL_INCOMING", "c2"));
    Commandes envoyees;
    auto s = r.commande_coeur("t1", "accept", "c1");
    while (!s.vers_moteur.empty()) {
        envoyees.insert(envoyees.end(), s.vers_moteur.begin(), s.vers_moteur.end());
        s = r.trame_moteur(reponse(true, ""));
    }
    EXPECT_EQ(envoyees, (Commandes{{"quorlin_decrocher", "c1"}}));
}

TEST(Relais, MuetEstUnEtat) {
    Relais r;
    EXPECT_EQ(resume(r.commande_coeur("t0", "mute", "yes")), (std::vector<std::string>{"refus:no active call\n"}));
    r.trame_moteur(evenement("CALL_INCOMING", "c1"));
    r.commande_coeur("t1", "callfind", "c1");
    r.trame_moteur(reponse(true, "setting current call: c1\n"));
    // Already unmuted: nothing to toggle.
    auto s = r.commande_coeur("t2", "mute", "no");
    EXPECT_TRUE(s.vers_moteur.empty());
    EXPECT_EQ(resume(s), (std::vector<std::string>{"ok:"}));
    s = r.commande_coeur("t3", "mute", "yes");
    EXPECT_EQ(s.vers_moteur, (Commandes{{"mute", ""}}));
    EXPECT_EQ(resume(r.trame_moteur(reponse(true, "\ncall muted\n"))), (std::vector<std::string>{"ok:\ncall muted\n"}));
    EXPECT_TRUE(r.commande_coeur("t4", "mute", "yes").vers_moteur.empty());
    // A toggle that went the wrong way is toggled back.
    s = r.commande_coeur("t5", "mute", "no");
    s = r.trame_moteur(reponse(true, "\ncall muted\n"));
    EXPECT_EQ(s.vers_moteur, (Commandes{{"mute", ""}}));
    EXPECT_EQ(resume(r.trame_moteur(reponse(true, "\ncall un-muted\n"))), (std::vector<std::string>{"ok:\ncall un-muted\n"}));
}

TEST(Relais, ComptesReconstruits) {
    Relais r;
    const std::string ligne_a = "\"A\" <sip:a@x;transport=tcp>;auth_pass=p;regint=600;audio_codecs=opus/48000/1,PCMA";
    auto s = r.commande_coeur("t1", "uanew", ligne_a);
    EXPECT_EQ(s.vers_moteur, (Commandes{{"uanew", ligne_a}}));
    r.trame_moteur(reponse(true, "Creating UA"));
    r.commande_coeur("t2", "uanew", "<sip:b@x>;regint=30");
    r.trame_moteur(reponse(true, "Creating UA"));

    // uareg: the account at that index, removed and added again with the new interval.
    s = r.commande_coeur("t3", "uareg", "30 0");
    EXPECT_EQ(s.vers_moteur, (Commandes{{"uadel", "sip:a@x"}}));
    s = r.trame_moteur(reponse(true, ""));
    EXPECT_EQ(s.vers_moteur,
              (Commandes{{"uanew", "\"A\" <sip:a@x;transport=tcp>;auth_pass=p;regint=30;audio_codecs=opus/48000/1,PCMA"}}));
    EXPECT_EQ(resume(r.trame_moteur(reponse(true, "Creating UA"))), (std::vector<std::string>{"ok:"}));
    EXPECT_EQ(resume(r.commande_coeur("t4", "uareg", "30 2")), (std::vector<std::string>{"refus:ua not found (index=2)\n"}));

    // uastun: the same, with the server as a parameter of the account.
    s = r.commande_coeur("t5", "uastun", "sip:b@x stun:stun.x:3478");
    r.trame_moteur(reponse(true, ""));
    s = r.trame_moteur(reponse(true, ""));   // uadel done, uanew sent
    EXPECT_TRUE(s.vers_moteur.empty());

    // uadelall: every account we added.
    s = r.commande_coeur("t6", "uadelall", "");
    EXPECT_EQ(s.vers_moteur, (Commandes{{"uadel", "sip:a@x"}}));
    s = r.trame_moteur(reponse(true, ""));
    EXPECT_EQ(s.vers_moteur, (Commandes{{"uadel", "sip:b@x"}}));
    EXPECT_EQ(resume(r.trame_moteur(reponse(true, ""))), (std::vector<std::string>{"ok:"}));
    EXPECT_EQ(resume(r.commande_coeur("t7", "uadelall", "")), (std::vector<std::string>{"ok:"}));
}

TEST(Relais, CeQueCeMoteurNeSaitPasFaire) {
    struct Cas {
        std::string nom, parametres, attendu;
    };
    const Cas cas[] = {
        {"conference", "", "refus:" + std::string(REFUS_CONFERENCE)},
        {"cfu", "sip:ailleurs@x", "refus:" + std::string(REFUS_RENVOI)},
        {"cfu", "", "ok:"},
        {"atransferstart", "sip:c@x", "refus:" + std::string(REFUS_TRANSFERT_ASSISTE)},
        {"atransferexec", "", "refus:" + std::string(REFUS_TRANSFERT_ASSISTE)},
        {"atransferabort", "", "refus:" + std::string(REFUS_TRANSFERT_ASSISTE)},
        {"dnd", "yes", "ok:"},
        {"dnd", "peut-être", "refus:usage: dnd yes|no\n"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom + " " + c.parametres);
        Relais r;
        const auto s = r.commande_coeur("t", c.nom, c.parametres);
        EXPECT_TRUE(s.vers_moteur.empty());
        EXPECT_EQ(resume(s), (std::vector<std::string>{c.attendu}));
    }
    Relais silencieux(Relais::Options{true});
    EXPECT_EQ(resume(silencieux.commande_coeur("t", "ausrc", "alsa,hw:1")),
              (std::vector<std::string>{"refus:" + std::string(REFUS_PERIPHERIQUE)}));
    Relais avec_carte;
    EXPECT_EQ(avec_carte.commande_coeur("t", "ausrc", "alsa,hw:1").vers_moteur, (Commandes{{"ausrc", "alsa,hw:1"}}));
}

// With our module loaded, baresip joins the calls; its refusal comes back as it is, and a baresip
// that did not load the module says the stand-in's own words.
TEST(Relais, ConferenceParLeModule) {
    struct Cas {
        std::string reponse, attendu;
        bool ok;
    };
    const Cas cas[] = {
        {"conférence de 2 appels\n", "ok:conférence de 2 appels\n", true},
        {"conférence : il faut deux appels établis\n", "refus:conférence : il faut deux appels établis\n", false},
        {"command not found (conference)\n", "refus:" + std::string(REFUS_CONFERENCE), false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.reponse);
        Relais r(Relais::Options{true, true});
        EXPECT_EQ(r.commande_coeur("t", "conference", "").vers_moteur, (Commandes{{"conference", ""}}));
        EXPECT_EQ(resume(r.trame_moteur(reponse(c.ok, c.reponse))), (std::vector<std::string>{c.attendu}));
    }
}

// Refused here before it rings, yet shown to the core with its end, so that it is kept as a
// missed call; the core's own refusal of it is answered at once, before and after its end.
TEST(Relais, NePasDerangerRefuseIci) {
    Relais r;
    r.commande_coeur("t1", "dnd", "yes");
    auto s = r.trame_moteur(evenement("CALL_INCOMING", "c1"));
    EXPECT_EQ(resume(s), (std::vector<std::string>{"CALL_INCOMING:c1"}));
    EXPECT_EQ(s.vers_moteur, (Commandes{{"callfind", "c1"}}));
    s = r.trame_moteur(reponse(true, ""));
    EXPECT_EQ(s.vers_moteur, (Commandes{{"hangup", ""}}));
    s = r.trame_moteur(reponse(true, ""));
    EXPECT_TRUE(s.vers_coeur.empty()) << "no reply: the command was the stand-in's own";
    s = r.commande_coeur("t2", "hangup", "c1 486 Busy Here");
    EXPECT_TRUE(s.vers_moteur.empty());
    EXPECT_EQ(resume(s), (std::vector<std::string>{"ok:"}));
    EXPECT_EQ(resume(r.trame_moteur(evenement("CALL_CLOSED", "c1"))), (std::vector<std::string>{"CALL_CLOSED:c1"}));
    EXPECT_EQ(resume(r.commande_coeur("t3", "hangup", "c1")), (std::vector<std::string>{"ok:"}));
    // Nothing else of the core reaches it.
    EXPECT_EQ(resume(r.commande_coeur("t4", "accept", "c1")), (std::vector<std::string>{"refus:call not found (id=c1)\n"}));
}

// One traced SIP message: an INVITE of the call "c1" (CSeq `cseq`) or a final answer to one,
// going from `de` to `vers`. The engine is "moi:5060", the registrar "proxy:5060".
std::string message(const std::string& de, const std::string& vers, const std::string& debut, int cseq,
                    const std::string& entetes = "") {
    return "#\nUDP " + de + " -> " + vers + "\n" + debut + "\r\nCall-ID: c1\r\nCSeq: " + std::to_string(cseq) +
           " INVITE\r\n" + entetes + "\r\n";
}

// The hold's answer waits for the peer's final answer to its re-INVITE, as the trace shows it:
// a 491 or a 500 with Retry-After waits for the SIP stack's next try; a refusal puts the streams
// back before the core hears of it; a response the engine sent to the peer's own INVITE is not
// the peer's answer; the call ending first answers it too.
TEST(Relais, AttenteSelonLaReponseDuCorrespondant) {
    struct Cas {
        const char* nom;
        std::vector<std::string> trace;
        std::vector<std::string> attendu;   // for the core once the trace is read
    };
    const std::string moi = "moi:5060", proxy = "proxy:5060";
    const auto invite = [&](int cseq) { return message(moi, proxy, "INVITE sip:lui@x SIP/2.0", cseq); };
    const auto recue = [&](int cseq, const std::string& statut, const std::string& entetes = "") {
        return message(proxy, moi, "SIP/2.0 " + statut, cseq, entetes);
    };
    const std::vector<Cas> cas = {
        {"acceptée", {invite(2), recue(2, "200 OK")}, {"ok:"}},
        {"491 puis acceptée", {invite(2), recue(2, "491 Request Pending"), invite(3), recue(3, "200 OK")}, {"ok:"}},
        {"500 avec Retry-After puis refusée",
         {invite(2), recue(2, "500 Server Internal Error", "Retry-After: 1\r\n"), invite(3),
          recue(3, "488 Not Acceptable Here")},
         {}},
        {"réponse envoyée au correspondant", {invite(2), message(moi, proxy, "SIP/2.0 488 Not Acceptable Here", 2)}, {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Relais r;
        r.trame_moteur(evenement("CALL_OUTGOING", "c1", "outgoing"));
        r.trace(invite(1));   // the call's own INVITE: the engine's address in the dialog
        r.trame_moteur(evenement("CALL_ESTABLISHED", "c1", "outgoing"));
        EXPECT_EQ(r.commande_coeur("t1", "hold", "c1").vers_moteur, (Commandes{{"quorlin_attente", "yes c1"}}));
        EXPECT_TRUE(r.trame_moteur(reponse(true, "reinvite\n")).vers_coeur.empty());
        Sorties s;
        for (const auto& m : c.trace) {
            auto lu = r.trace(m);
            s.vers_coeur.insert(s.vers_coeur.end(), lu.vers_coeur.begin(), lu.vers_coeur.end());
            s.vers_moteur.insert(s.vers_moteur.end(), lu.vers_moteur.begin(), lu.vers_moteur.end());
        }
        EXPECT_EQ(resume(s), c.attendu);
        if (std::string(c.nom).ends_with("refusée")) {
            // The streams go back, then the core hears why.
            EXPECT_EQ(s.vers_moteur, (Commandes{{"quorlin_flux", "no c1"}}));
            EXPECT_EQ(resume(r.trame_moteur(reponse(true, ""))),
                      (std::vector<std::string>{"refus:" + texte_attente_refusee(true, 488, "Not Acceptable Here")}));
        } else if (c.attendu.empty()) {
            EXPECT_TRUE(s.vers_moteur.empty());
            EXPECT_EQ(resume(r.commande_coeur("t2", "resume", "c1")),
                      (std::vector<std::string>{"refus:" + std::string(REFUS_ATTENTE_EN_COURS)}));
            EXPECT_EQ(resume(r.trame_moteur(evenement("CALL_CLOSED", "c1", "outgoing"))),
                      (std::vector<std::string>{"refus:" + texte_attente_sans_reponse(true), "CALL_CLOSED:c1"}));
        }
    }
}

// The peer's offers, as the SIP trace shows them, turn into hold and resume.
TEST(Relais, AttenteEtRepriseDuCorrespondant) {
    const auto invite = [](const std::string& direction) {
        return "\x1b[36;1m#\nUDP 127.0.0.1:5060 -> 127.0.0.1:5070\nINVITE sip:moi@127.0.0.1 SIP/2.0\r\n"
               "Call-ID: c1\r\nContent-Type: application/sdp\r\n\r\nv=0\r\nc=IN IP4 127.0.0.1\r\n"
               "m=audio 4000 RTP/AVP 0\r\n" + direction + "\r\n\x1b[;m\n";
    };
    struct Cas {
        std::string attribut, attendu;
    };
    const Cas cas[] = {
        {"a=sendonly", "CALL_HOLD:c1"}, {"a=sendonly", ""},   {"a=sendrecv", "CALL_RESUME:c1"},
        {"a=inactive", "CALL_HOLD:c1"}, {"a=recvonly", "CALL_RESUME:c1"}, {"", ""},
    };
    Relais r;
    r.trame_moteur(evenement("CALL_INCOMING", "c1"));
    r.trame_moteur(evenement("CALL_ESTABLISHED", "c1"));
    for (const auto& c : cas) {
        SCOPED_TRACE(c.attribut);
        r.trace(invite(c.attribut));
        auto s = resume(r.trame_moteur(evenement("CALL_REMOTE_SDP", "c1", "incoming", "offer")));
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.front(), "CALL_REMOTE_SDP:c1offer");
        EXPECT_EQ(s.size() > 1 ? s[1] : "", c.attendu);
    }
    // The answer to our own offer says nothing of the peer's hold.
    r.trace(invite("a=sendonly"));
    EXPECT_EQ(resume(r.trame_moteur(evenement("CALL_REMOTE_SDP", "c1", "incoming", "answer"))).size(), 1u);
    // Its end drops what the trace kept of it.
    ASSERT_TRUE(r.trace_sip().direction("c1"));
    r.trame_moteur(evenement("CALL_CLOSED", "c1"));
    EXPECT_FALSE(r.trace_sip().direction("c1"));
}

TEST(Relais, TraceCoupeeNImporteOu) {
    TraceSip trace;
    const std::string texte = "#\nINVITE sip:x SIP/2.0\r\ni: abc\r\n\r\nv=0\r\na=sendonly\r\nm=audio 1 RTP/AVP 0\r\n";
    for (const char c : texte) trace.ajouter(std::string_view(&c, 1));
    EXPECT_EQ(trace.direction("abc"), Direction::EnvoiSeul) << "session level, no audio-level attribute";
    trace.ajouter("#\nSIP/2.0 200 OK\r\nCall-ID: abc\r\n\r\nv=0\r\na=inactive\r\n");
    EXPECT_EQ(trace.direction("abc"), Direction::EnvoiSeul) << "responses are not offers";
    EXPECT_FALSE(trace.direction("autre"));
}

// INVITEs the engine refuses never become calls, and nothing would end them: the oldest go.
TEST(Relais, TraceBornee) {
    const auto invite = [](const std::string& id) {
        return "#\nINVITE sip:moi@x SIP/2.0\r\nCall-ID: " + id + "\r\n\r\nv=0\r\nm=audio 1 RTP/AVP 0\r\na=sendonly\r\n";
    };
    TraceSip trace;
    trace.ajouter(invite("vieux"));
    trace.ajouter(invite("suivi"));
    for (std::size_t i = 0; i + 2 < TraceSip::APPELS_MAX; ++i) trace.ajouter(invite("refus-" + std::to_string(i)));
    trace.ajouter(invite("suivi"));   // its re-INVITE: seen again, kept longer
    trace.ajouter(invite("dernier"));
    trace.ajouter(invite("apres"));
    EXPECT_FALSE(trace.direction("vieux"));
    EXPECT_FALSE(trace.direction("refus-0"));
    EXPECT_TRUE(trace.direction("refus-1"));
    for (const char* id : {"suivi", "dernier", "apres"}) EXPECT_EQ(trace.direction(id), Direction::EnvoiSeul) << id;
}

// Our recording module reports each file by its name on the audio-error event: the core is told
// of it as "sndfile" would tell it, with the file's path in the core's folder, in the order the
// engine gave it (after the call's establishment). baresip's own audio errors go on unchanged;
// a report of ours that is malformed, or that would name a file outside the folder, goes nowhere.
TEST(Relais, EnregistrementsDuModuleVersLeDossierDuCoeur) {
    Relais r(Relais::Options{false, false, std::filesystem::path("/d/en-cours")});
    const auto erreur_audio = [](const std::string& param) {
        return json{{"event", true}, {"type", "AUDIO_ERROR"}, {"class", "other"}, {"param", param}}.dump();
    };
    struct Cas {
        std::string param;
        std::vector<std::string> attendu;
    };
    const Cas cas[] = {
        {"enregistrement,dump,dump-c1.1=>sip:lui@x-2026-12-14-12-37-31-enc.wav",
         {"MODULE:sndfile,dump,/d/en-cours/dump-c1.1=>sip:lui@x-2026-12-14-12-37-31-enc.wav"}},
        {"enregistrement,close_dec,a,b-dec.wav", {"MODULE:sndfile,close_dec,/d/en-cours/a,b-dec.wav"}},
        {"enregistrement,close_enc,x-enc.wav", {"MODULE:sndfile,close_enc,/d/en-cours/x-enc.wav"}},
        {"enregistrement,echec,x-dec.wav", {"MODULE:sndfile,echec,/d/en-cours/x-dec.wav"}},
        {"-1,audio device lost", {"AUDIO_ERROR:-1,audio device lost"}},
        {"enregistrement,dump,../x-enc.wav", {}},
        {"enregistrement,dump,..", {}},
        {"enregistrement,autre,x-enc.wav", {}},
        {"enregistrement,dump", {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.param);
        EXPECT_EQ(resume(r.trame_moteur(erreur_audio(c.param))), c.attendu);
    }
    // Without a folder (nothing records), nothing of ours is announced.
    Relais sans;
    EXPECT_TRUE(sans.trame_moteur(erreur_audio("enregistrement,dump,x-enc.wav")).vers_coeur.empty());
}

TEST(Relais, ParametresDeCompte) {
    struct Cas {
        std::string ligne, nom;
        std::optional<std::string> valeur;
        std::string attendu;
    };
    const Cas cas[] = {
        {"<sip:a@x;transport=tcp>;regint=600;mwi=yes", "regint", "30", "<sip:a@x;transport=tcp>;regint=30;mwi=yes"},
        {"<sip:a@x>", "regint", "30", "<sip:a@x>;regint=30"},
        {"<sip:a@x>;stunserver=stun:s;regint=1", "stunserver", std::nullopt, "<sip:a@x>;regint=1"},
        {"sip:a@x;regint=600", "regint", "5", "sip:a@x;regint=5"},
        {"<sip:a@x>;regintx=1", "regint", std::nullopt, "<sip:a@x>;regintx=1"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.ligne);
        EXPECT_EQ(regler_parametre_compte(c.ligne, c.nom, c.valeur), c.attendu);
    }
    EXPECT_EQ(aor_de_ligne("\"A\" <sip:a@x;transport=tcp>;regint=1"), "sip:a@x");
    EXPECT_EQ(aor_de_ligne("sip:a@x;regint=1"), "sip:a@x");
}

}  // namespace
}  // namespace quorlin::relais
