/*
 * Feeds hand-made engine events to the call state machine and checks the actions it returns and
 * the state it leaves. Nothing is carried out: engine commands, history lines and notices come
 * back as data, which resume turns into short texts so that their order can be compared. Machine
 * holds the state that successive events build up, so the order of events in a test matters. Later
 * tests call the end-of-call, transfer and action functions directly. Time is passed in as an
 * argument, so delays are tested without waiting.
 */
#include "coeur/machine.hpp"

#include "coeur/actions.hpp"
#include "coeur/fin_appel.hpp"
#include "coeur/transferts.hpp"
#include "faux/dossier_temporaire.hpp"
#include "moteur/depots.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

namespace quorlin::coeur::machine {
namespace {

using namespace std::chrono_literals;
namespace p = moteur::protocole;
namespace c = moteur::commandes;
namespace depots = moteur::depots;
using actions::Actions;
using appel::PhaseAppel;
using historique::IssueAppel;

const std::string AOR = "sip:p-201@127.0.0.1:5070";
// A fixed instant, 20,000 days after the zero Instant. Tests move time by adding an offset to it.
const Instant T0 = Instant{} + std::chrono::hours(24 * 20000);

// The kinds of a list, one letter each, and the texts that matter: enough to read a sequence.
std::vector<std::string> resume(const Actions& actions) {
    std::vector<std::string> r;
    for (const auto& a : actions) {
        // Each branch is compiled only for its own type, so it may use members that the other
        // types lack. A type with no branch still adds "?" or "Moteur ?", so an unexpected action
        // makes a comparison fail instead of going unseen.
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, actions::Moteur>) {
                    std::visit(
                        [&](const auto& m) {
                            using M = std::decay_t<decltype(m)>;
                            if constexpr (std::is_same_v<M, c::Accepter>) r.push_back("Accepter " + m.idMoteur);
                            else if constexpr (std::is_same_v<M, c::RefuserOccupe>) r.push_back("RefuserOccupe " + m.idMoteur);
                            else if constexpr (std::is_same_v<M, c::RaccrocherAppel>) r.push_back("Raccrocher " + m.idMoteur);
                            else if constexpr (std::is_same_v<M, c::RaccrocherRemplace>) r.push_back("RaccrocherRemplace " + m.idMoteur);
                            else if constexpr (std::is_same_v<M, c::MettreEnAttente>)
                                r.push_back(std::string(m.enAttente ? "Attente " : "Reprise ") + m.idMoteur);
                            else if constexpr (std::is_same_v<M, c::Numeroter>) r.push_back("Numeroter " + m.cible);
                            else if constexpr (std::is_same_v<M, c::TransfererAveugle>) r.push_back("Transferer " + m.idMoteur + " " + m.cible);
                            else if constexpr (std::is_same_v<M, c::DebuterTransfertAssiste>) r.push_back("Assiste " + m.idMoteur);
                            else if constexpr (std::is_same_v<M, c::CouperMicro>)
                                r.push_back(std::string(m.muet ? "Muet " : "Micro ") + m.idMoteur);
                            else if constexpr (std::is_same_v<M, c::ReunirAppels>) r.push_back("Reunir");
                            else r.push_back("Moteur ?");
                        },
                        x.commande);
                } else if constexpr (std::is_same_v<T, actions::EvenementVelmorand>) r.push_back(x.typeEvenement);
                else if constexpr (std::is_same_v<T, actions::IdentifierAppelant>) r.push_back("Identifier");
                else if constexpr (std::is_same_v<T, actions::NotifierAppelEntrant>) r.push_back("Notifier");
                else if constexpr (std::is_same_v<T, actions::AjouterHistorique>) r.push_back("Historique");
                else if constexpr (std::is_same_v<T, actions::RemettreEnregistrement>) r.push_back("Remise");
                else if constexpr (std::is_same_v<T, actions::Message>) r.push_back("Message " + x.texte);
                else if constexpr (std::is_same_v<T, actions::Notification>) r.push_back("Notification " + x.titre);
                else if constexpr (std::is_same_v<T, actions::SonnerieRattachee>) r.push_back("Rattachee");
                else r.push_back("?");
            },
            a);
    }
    return r;
}

// Returns the first history line, or null when the list has none. The pointer leads into the list
// that was passed, so callers keep that list in a variable for as long as they use it.
const historique::LigneHistorique* ligne(const Actions& actions) {
    for (const auto& a : actions)
        if (const auto* h = std::get_if<actions::AjouterHistorique>(&a)) return &h->ligne;
    return nullptr;
}

// One state machine with its own state and recording folder. Calling the object handles one event
// and returns the resulting actions. Events sent without a time all happen at T0.
struct Machine {
    coeur::EtatCoeur etat;
    faux::DossierTemporaire dossier;
    // With this address set, calls that arrive on the account AOR count as switchboard calls.
    Machine() { etat.aor_standard = AOR; }
    Actions operator()(p::EvenementMoteur e, Instant t = T0) {
        return traiter_evenement_appel(etat, std::move(e), t, dossier.chemin());
    }
    // Dereferences without a check, so the id must belong to a call in the list. An ended call is
    // still found, which lets tests look at its final phase.
    appel::Appel& par_moteur(const std::string& id) { return *appel::trouver_appel_moteur(etat.appels, id); }
    // An answered incoming switchboard call.
    appel::Appel& etabli(const std::string& id, const std::string& uri, Instant t = T0) {
        (*this)(p::AppelEntrantSurCompte{id, uri, std::nullopt, AOR}, t);
        (*this)(p::AppelEtabli{id}, t);
        return par_moteur(id);
    }
};

TEST(MachineAppels, AppelEntrantOccupeOuNePasDeranger) {
    struct Cas {
        const char* nom;
        bool autre_en_cours, double_appel, ne_pas_deranger;
        std::vector<std::string> attendu;
        PhaseAppel phase;
        IssueAppel issue;
        bool manque;
    };
    // Being busy and not wanting to be disturbed both send RefuserOccupe, but they end
    // differently. The busy refusal ends the call at once and is not counted as missed, while the
    // other leaves it in Sonne and counts as missed. Only an answered call makes the line busy: in
    // the last case m1 is still ringing and m2 rings beside it.
    const Cas cas[] = {
        {"occupé", true, false, false, {"RefuserOccupe m2", "SONNE", "Identifier"}, PhaseAppel::Termine,
         IssueAppel::Occupe, false},
        {"ne pas déranger", false, false, true, {"RefuserOccupe m2", "SONNE", "Identifier"}, PhaseAppel::Sonne,
         IssueAppel::NonRepondu, true},
        {"double appel", true, true, false, {"SONNE", "Identifier", "Notifier"}, PhaseAppel::Sonne,
         IssueAppel::NonRepondu, true},
        {"deux sonneries", false, false, false, {"SONNE", "Identifier", "Notifier"}, PhaseAppel::Sonne,
         IssueAppel::NonRepondu, true},
    };
    for (const auto& k : cas) {
        SCOPED_TRACE(k.nom);
        Machine m;
        m.etat.double_appel = k.double_appel;
        m.etat.ne_pas_deranger = k.ne_pas_deranger;
        m(p::AppelEntrant{"m1", "sip:0692000001@x", std::nullopt});
        if (k.autre_en_cours) m(p::AppelEtabli{"m1"});
        EXPECT_EQ(resume(m(p::AppelEntrant{"m2", "sip:0692000002@x", std::nullopt})), k.attendu);
        EXPECT_EQ(m.par_moteur("m2").phase, k.phase);
        // The history line comes when the engine closes the call, even for the busy case, whose
        // phase was already Termine.
        const auto fin = m(p::AppelClos{"m2", "fini"}, T0 + 3s);
        EXPECT_EQ(resume(fin), (std::vector<std::string>{"FIN", "Historique"}));
        ASSERT_NE(ligne(fin), nullptr);
        EXPECT_EQ(ligne(fin)->issue, k.issue);
        EXPECT_EQ(ligne(fin)->manque, k.manque);
    }
}

TEST(MachineAppels, DecrochageAutomatiqueApresRemplacement) {
    struct Cas {
        const char* nom;
        std::chrono::milliseconds apres;
        std::string uri;
        bool sur_standard;
        PhaseAppel phase;
    };
    const std::string uri = "sip:0692000001@127.0.0.1:5070";
    const Cas cas[] = {
        {"1,5 s, même correspondant", 1500ms, uri, true, PhaseAppel::EnCours},
        {"2,5 s", 2500ms, uri, true, PhaseAppel::Sonne},
        {"autre correspondant", 1500ms, "sip:0692999999@127.0.0.1:5070", true, PhaseAppel::Sonne},
        {"hors standard", 1500ms, uri, false, PhaseAppel::Sonne},
    };
    for (const auto& k : cas) {
        SCOPED_TRACE(k.nom);
        Machine m;
        m.etabli("m1", uri);
        m(p::AppelClos{"m1", "Call replaced"}, T0 + 10s);
        ASSERT_TRUE(m.etat.decrochage_attendu_le);
        const auto t = T0 + 10s + k.apres;
        const auto actions = k.sur_standard ? m(p::AppelEntrantSurCompte{"m2", k.uri, std::nullopt, AOR}, t)
                                            : m(p::AppelEntrantSurCompte{"m2", k.uri, std::nullopt, "sip:alice@ailleurs"}, t);
        EXPECT_EQ(m.par_moteur("m2").phase, k.phase);
        // Checks both directions: the accept command comes first when the call is in progress, and
        // does not when it rings.
        EXPECT_EQ(!resume(actions).empty() && resume(actions).front() == "Accepter m2", k.phase == PhaseAppel::EnCours);
        // The first call to arrive uses up the expectation, even when it is too late, from another
        // party or on another account. A later call therefore rings as usual.
        EXPECT_FALSE(m.etat.decrochage_attendu_le);
    }
}

TEST(MachineAppels, FermetureRetenueApresReinscription) {
    Machine m;
    m(p::AppelEntrantSurCompte{"m1", "sip:0692000001@127.0.0.1:5070", std::nullopt, AOR});
    m(p::InscriptionCompte{true, false, std::nullopt, AOR}, T0 + 1s);
    // The close comes 3 s after the registration event, so it is held back: no action is returned,
    // fermetureDifferee is set and the call gets no end time.
    EXPECT_TRUE(m(p::AppelClos{"m1", "network"}, T0 + 4s).empty());
    EXPECT_TRUE(m.par_moteur("m1").fermetureDifferee);
    EXPECT_FALSE(m.par_moteur("m1").fin);
    // The switchboard rings again and names the cut ring: the same call takes the new id.
    EXPECT_EQ(resume(m(p::AppelEntrantRemplacant{"m9", "sip:0692000001@127.0.0.1:5070", std::nullopt, AOR, {"m1"}})),
              (std::vector<std::string>{"RaccrocherRemplace m1", "Rattachee"}));
    // The replacement is attached to the existing call rather than added as a second one, and the
    // pending close is dropped.
    ASSERT_EQ(m.etat.appels.size(), 1u);
    EXPECT_FALSE(m.etat.appels[0].fermetureDifferee);
    // The user had asked to answer it: accepted at once.
    m.etat.appels[0].decrochageDemande = true;
    // The replaced id is now m9, the one taken over in the previous step; m1 no longer identifies
    // this call. The old ring is hung up before the new one is accepted.
    EXPECT_EQ(resume(m(p::AppelEntrantRemplacant{"m10", "sip:0692000001@127.0.0.1:5070", std::nullopt, AOR, {"m9"}})),
              (std::vector<std::string>{"RaccrocherRemplace m9", "Accepter m10", "Rattachee"}));
    // 9 s after the registration the close is a real one.
    EXPECT_EQ(resume(m(p::AppelClos{"m10", "network"}, T0 + 10s)), (std::vector<std::string>{"FIN", "Historique"}));
}

TEST(MachineAppels, Qualite) {
    struct Cas {
        double perte, gigue, rtt;
        appel::QualiteAppel qualite;
    };
    // The worst measure decides, and the rows sit next to the limits. Loss of 1.5 alone leaves
    // Bonne, since the last row stays there with more jitter and delay but a loss of 1.4. A round
    // trip of 500 alone gives Mauvaise, while 499 is still Moyenne.
    const Cas cas[] = {{1.5, 10, 100, appel::QualiteAppel::Moyenne},
                       {4.9, 59.9, 499, appel::QualiteAppel::Moyenne},
                       {0, 0, 500, appel::QualiteAppel::Mauvaise},
                       {1.4, 29.9, 249, appel::QualiteAppel::Bonne}};
    for (const auto& k : cas) {
        Machine m;
        m.etabli("m1", "sip:1@x");
        m(p::MesuresRtcp{"m1", k.perte, k.gigue, k.rtt});
        EXPECT_EQ(m.par_moteur("m1").qualite, k.qualite) << k.perte << " " << k.gigue << " " << k.rtt;
    }
}

TEST(MachineAppels, AppelSortantRefuseParLeStandard) {
    struct Cas {
        const char* raison;
        int autres_etablis;
        std::vector<std::string> attendu;
    };
    // The same 486 reads differently depending on the other calls: with two already answered
    // through the switchboard it is explained as the limit of two calls, with none as a busy line.
    // The reason "4860 Busy" gives no message, so a code is not recognised by its first three
    // digits alone.
    const Cas cas[] = {
        {"486 Busy Here", 2, {"Message Appel vers 0692000009 non abouti : vous avez déjà deux appels en cours.", "FIN", "Historique"}},
        {"486 Busy Here", 0, {"Message Appel vers 0692000009 non abouti : occupé.", "FIN", "Historique"}},
        {"4860 Busy", 0, {"FIN", "Historique"}},
    };
    for (const auto& k : cas) {
        SCOPED_TRACE(k.raison);
        Machine m;
        // These calls are put straight into the state with the switchboard mark and an answer
        // date. They have no engine id, so the close of m1 cannot reach them.
        for (int i = 0; i < k.autres_etablis; ++i) {
            auto& a = appel::creer_appel(m.etat, true, "sip:1@127.0.0.1:5070", std::nullopt, std::nullopt, T0);
            a.composeViaStandard = true;
            a.decrocheLe = appel::horodater_rfc3339(T0);
        }
        auto& a = appel::creer_appel(m.etat, true, "sip:0692000009@127.0.0.1:5070", std::nullopt, std::nullopt, T0);
        a.idMoteur = "m1";
        EXPECT_EQ(resume(m(p::AppelClos{"m1", k.raison})), k.attendu);
        EXPECT_EQ(m.par_moteur("m1").phase, PhaseAppel::Termine);
    }
}

// A dialled call through the personal account: the callee's phone ringing shows at once, and a
// failure says why in the notice and in the history line.
TEST(MachineAppels, AppelSortantPersonnelSonneOuEchoue) {
    struct Cas {
        std::optional<std::string> raison;
        std::optional<std::string> message, echec;
    };
    // A busy answer is announced but leaves echec empty; the Occupe outcome of the line tells it
    // already. A 487 or a reset by the user gives neither message nor failure text.
    const Cas cas[] = {
        {"404 Not Found", "Appel vers bob non abouti : correspondant inconnu (404 Not Found).", "inconnu"},
        {"486 Busy Here", "Appel vers bob non abouti : correspondant occupé (486 Busy Here).", std::nullopt},
        {"603 Decline", "Appel vers bob non abouti : appel refusé (603 Decline).", "refusé"},
        {"480 Temporarily Unavailable", "Appel vers bob non abouti : correspondant injoignable (480 Temporarily Unavailable).",
         "injoignable"},
        {"503 Service Unavailable", "Appel vers bob non abouti : correspondant injoignable (503 Service Unavailable).",
         "injoignable"},
        {"487 Request Terminated", std::nullopt, std::nullopt},
        {"Connection reset by user", std::nullopt, std::nullopt},
    };
    for (const auto& k : cas) {
        SCOPED_TRACE(k.raison.value_or("-"));
        Machine m;
        // Without a switchboard address the call counts as a personal one, and the message then
        // quotes the answer in brackets instead of giving the short switchboard wording.
        m.etat.aor_standard.reset();
        auto& a = appel::creer_appel(m.etat, true, "sip:bob@127.0.0.1:17060", std::nullopt, std::nullopt, T0);
        a.idMoteur = "m1";
        // Remote ringing returns no action and leaves the phase at Numerotation. It is only a flag
        // on the call, which the view passes on.
        EXPECT_TRUE(m(p::AppelSonne{"m1"}).empty());
        EXPECT_TRUE(m.par_moteur("m1").sonnerieDistante);
        EXPECT_EQ(m.par_moteur("m1").phase, PhaseAppel::Numerotation);
        EXPECT_EQ(appel::construire_vue_appel(m.par_moteur("m1")).sonnerieDistante, true);
        const auto actions = m(p::AppelClos{"m1", k.raison});
        const auto r = resume(actions);
        // The message has to come ahead of FIN in the list.
        if (k.message) EXPECT_EQ(r.front(), "Message " + *k.message);
        else EXPECT_EQ(r.front(), "FIN");
        ASSERT_NE(ligne(actions), nullptr);
        EXPECT_EQ(ligne(actions)->echec, k.echec);
        // For a user name the history keeps both the short form and the full address, port
        // included.
        EXPECT_EQ(ligne(actions)->numero, "bob");
        EXPECT_EQ(ligne(actions)->adresse, "sip:bob@127.0.0.1:17060");
    }
    // An incoming call's ring changes nothing of the kind; a number keeps no address.
    Machine m;
    m(p::AppelEntrant{"e1", "\"Léa\" <sip:0692000001@x;transport=udp>", std::nullopt});
    m(p::AppelSonne{"e1"});
    EXPECT_FALSE(m.par_moteur("e1").sonnerieDistante);
    // The same 404 that explains a failed outgoing call leaves no failure text on an incoming one.
    const auto actions = m(p::AppelClos{"e1", "404 Not Found"});
    ASSERT_NE(ligne(actions), nullptr);
    EXPECT_EQ(ligne(actions)->adresse, std::nullopt);
    EXPECT_EQ(ligne(actions)->echec, std::nullopt);
    // An incoming call from a user name keeps its address, without the display form or parameters.
    Machine nom;
    nom(p::AppelEntrant{"e2", "\"Bob\" <sip:bob@127.0.0.1:17060;transport=tcp>", std::nullopt});
    const auto clos = nom(p::AppelClos{"e2", "bye"});
    ASSERT_NE(ligne(clos), nullptr);
    EXPECT_EQ(ligne(clos)->adresse, "sip:bob@127.0.0.1:17060");
}

TEST(MachineAppels, PerteDeVoix) {
    Machine m;
    m.etabli("m1", "sip:0692000001@x");
    EXPECT_EQ(resume(m(p::AppelClos{"m1", "RTP Timeout"})).front(),
              "Message Appel avec 0692000001 terminé : plus aucune voix reçue depuis 30 s (connexion perdue).");
    Machine deja;
    // The silence has already been reported for this call, so its close adds no second message.
    deja.etabli("m1", "sip:0692000001@x").silenceSignale = true;
    EXPECT_EQ(resume(deja(p::AppelClos{"m1", "rtp timeout"})), (std::vector<std::string>{"FIN", "Historique"}));
}

TEST(MachineAppels, ArretDuMoteurFermeToutDansLOrdre) {
    Machine m;
    for (const char* id : {"a", "b", "c"}) m(p::AppelEntrant{id, std::string("sip:") + id + "@x", std::nullopt});
    // Stopping the engine ends each open call with its own FIN and history line, with no close
    // event per call.
    const auto actions = m(p::MoteurArrete{});
    EXPECT_EQ(resume(actions), (std::vector<std::string>{"FIN", "Historique", "FIN", "Historique", "FIN", "Historique"}));
    // Only the FIN events carry a call id here, so this gathers one id per call, to be compared
    // with the order of the list.
    std::vector<std::string> ordre;
    for (const auto& a : actions)
        if (const auto* e = std::get_if<actions::EvenementVelmorand>(&a)) ordre.push_back(e->idAppel);
    EXPECT_EQ(ordre, (std::vector<std::string>{m.etat.appels[0].id, m.etat.appels[1].id, m.etat.appels[2].id}));
    for (const auto& a : m.etat.appels) EXPECT_EQ(a.raisonFin, "moteur SIP arrêté");
}

TEST(MachineAppels, AppelPlaceEtJambeDeConsultation) {
    Machine m;
    auto& place = appel::creer_appel(m.etat, true, "sip:0692000001@x", std::nullopt, std::nullopt, T0);
    // The call has no engine id yet, so it cannot be hung up at this point. The mark is acted on
    // as soon as the engine announces the call as s1.
    place.raccrocherDesId = true;
    EXPECT_EQ(resume(m(p::AppelSortant{"s1", "sip:0692000001@x"})), (std::vector<std::string>{"Raccrocher s1"}));
    // A call the engine started on its own is the consultation of the prepared transfer.
    auto& client = m.etabli("m1", "sip:0692000002@x");
    client.transfertPrepare = appel::TransfertPrepare{"201", std::nullopt, T0, true, false};
    EXPECT_TRUE(m(p::AppelSortant{"s2", "sip:201@x"}).empty());
    const auto& jambe = m.par_moteur("s2");
    // The link goes both ways and uses the calls' own ids, not the engine's: the leg names the
    // client call, and the prepared transfer names the leg.
    EXPECT_EQ(jambe.appelOrigine, m.par_moteur("m1").id);
    EXPECT_EQ(m.par_moteur("m1").transfertPrepare->jambeConsultation, jambe.id);
}

TEST(MachineAppels, FichiersEnregistres) {
    Machine m;
    m.etat.enregistrement_effectif = 0;
    m.etabli("m1", "sip:0692000001@127.0.0.1");
    const auto nom = [&](const char* voie) {
        return (m.dossier.chemin() / (std::string("dump-sip%3Ap-201=>sip:0692000001@127.0.0.1-1-2-3-4-5-6-") + voie + ".wav"))
            .string();
    };
    // This name does not contain the engine id m1, only the remote address, and both files are
    // still attached to the one answered call.
    m(p::EnregistrementOuvert{nom("enc")});
    m(p::EnregistrementOuvert{nom("dec")});
    // A path outside the recording folder is neither attached nor deleted.
    const auto dehors = m.dossier.chemin().parent_path() / "ailleurs-enc.wav";
    { std::ofstream(dehors) << "x"; }
    EXPECT_TRUE(m(p::EnregistrementOuvert{dehors.string()}).empty());
    EXPECT_TRUE(std::filesystem::exists(dehors));
    std::filesystem::remove(dehors);
    // The path starts with the recording folder but leaves it through "..". Comparing beginnings
    // of text would let it in, so the path has to be resolved before it is judged.
    EXPECT_TRUE(m(p::EnregistrementOuvert{(m.dossier.chemin() / ".." / "x-enc.wav").string()}).empty());
    ASSERT_EQ(m.par_moteur("m1").fichiersEnregistrement.size(), 2u);

    const auto fin = m(p::AppelClos{"m1", "bye"}, T0 + 2s);
    ASSERT_NE(ligne(fin), nullptr);
    // Both files are still open when the call ends, so the line can only say that the recording is
    // pending.
    EXPECT_EQ(ligne(fin)->enregistrement, historique::StatutEnregistrement::EnAttente);
    // The recording is handed over once the last of the attached files is closed: nothing after
    // "enc", one Remise after "dec", and nothing more when the same close is announced again.
    EXPECT_TRUE(m(p::EnregistrementFerme{nom("enc")}, T0 + 3s).empty());
    EXPECT_EQ(resume(m(p::EnregistrementFerme{nom("dec")}, T0 + 3s)), (std::vector<std::string>{"Remise"}));
    EXPECT_TRUE(m(p::EnregistrementFerme{nom("dec")}, T0 + 3s).empty());

    // No answered call: the file is deleted and the user told.
    Machine vide;
    const auto orphelin = vide.dossier.chemin() / "o-enc.wav";
    { std::ofstream(orphelin) << "x"; }
    EXPECT_EQ(resume(vide(p::EnregistrementOuvert{orphelin.string()})),
              (std::vector<std::string>{"Message Un fichier audio sans appel a été effacé."}));
    EXPECT_FALSE(std::filesystem::exists(orphelin));
}

// Two answered calls that the remote addresses do not tell apart, each held and set up again
// (new files) while the other is the most recently answered: every file goes to the call whose
// engine id its name carries.
TEST(MachineAppels, FichierAuAppelDeSonIdMoteur) {
    struct Cas {
        const char* nom;
        std::string uri_a, uri_b;
        bool adresse_dans_le_nom;
    };
    const std::string anonyme = "sip:anonymous@anonymous.invalid";
    const Cas cas[] = {
        {"deux numéros masqués", anonyme, anonyme, true},
        {"un numéro deux fois", "sip:0692000001@127.0.0.1", "sip:0692000001@127.0.0.1", true},
        {"adresse trop longue pour le nom", "sip:0692000001@127.0.0.1", "sip:0692000002@127.0.0.1", false},
        // The number as dialled, the file carrying the engine's URI for it.
        {"numéro composé nu", "0612345678", "sip:0692000002@127.0.0.1", true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Machine m;
        m.etat.enregistrement_effectif = 0;
        // Both ids contain dots and one a dash, which also separate the parts of the file name,
        // hence the encoding by id_dans_nom when the name is built.
        const std::string id_a = "a84b4c76e66710@pc33.atlanta.example.com", id_b = "b7-3@127.0.0.1";
        // The remote address is replaced after the call is answered, so that each case can use an
        // address, or a bare number, that would not come from an incoming call event.
        m.etabli(id_a, "sip:0692000009@127.0.0.1", T0).uriDistante = c.uri_a;
        int n = 0;
        auto ouvrir = [&](const std::string& id_moteur, const std::string& uri, const char* voie) {
            const std::string distant = uri.starts_with("sip:") ? uri : "sip:" + uri + "@127.0.0.1";
            // The counter after the id keeps names apart, since the date part is the same in each
            // of them.
            const auto nom = fmt::format("dump-{}.{}{}-2024-01-02-03-04-05-{}.wav", depots::id_dans_nom(id_moteur), ++n,
                                         c.adresse_dans_le_nom ? "=>" + distant : "", voie);
            // An empty list means that the file was attached. It need not exist on disk for that.
            EXPECT_TRUE(m(p::EnregistrementOuvert{(m.dossier.chemin() / nom).string()}).empty());
            return nom;
        };
        std::map<std::string, std::vector<std::string>> attendus;
        auto segment = [&](const std::string& id_moteur, const std::string& uri) {
            for (const char* voie : {"enc", "dec"}) attendus[id_moteur].push_back(ouvrir(id_moteur, uri, voie));
        };
        segment(id_a, c.uri_a);
        // Answered one second later, so b stays the most recently answered call through the
        // segments that follow. Choosing by answer time would give it the later files of a.
        m.etabli(id_b, "sip:0692000009@127.0.0.1", T0 + 1s).uriDistante = c.uri_b;
        segment(id_b, c.uri_b);
        // In the end a holds three segments, six files, and b two segments, four files. The check
        // below compares their order as well as their owner.
        segment(id_a, c.uri_a);  // resumed
        segment(id_b, c.uri_b);
        segment(id_a, c.uri_a);
        for (const auto& [id_moteur, noms] : attendus) {
            std::vector<std::string> tenus;
            for (const auto& f : m.par_moteur(id_moteur).fichiersEnregistrement) tenus.push_back(f.chemin.filename().string());
            EXPECT_EQ(tenus, noms) << id_moteur;
        }
    }

    // An id that no answered open call carries: the file is no call's, whatever its address says.
    Machine m;
    m.etabli("m1", "sip:0692000001@127.0.0.1");
    const auto autre = m.dossier.chemin() / "dump-m2.1=>sip:0692000001@127.0.0.1-2024-01-02-03-04-05-enc.wav";
    { std::ofstream(autre) << "x"; }
    EXPECT_EQ(resume(m(p::EnregistrementOuvert{autre.string()})),
              (std::vector<std::string>{"Message Un fichier audio sans appel a été effacé."}));
    EXPECT_FALSE(std::filesystem::exists(autre));
    EXPECT_TRUE(m.par_moteur("m1").fichiersEnregistrement.empty());
}

// The engine could not write a recording file: the user is told, naming the call its name gives,
// and that call no longer shows as recorded.
TEST(MachineAppels, EnregistrementEchoue) {
    Machine m;
    m.etat.enregistrement_effectif = 0;
    m.etabli("m1", "sip:0692000001@127.0.0.1");
    m.etabli("m2", "sip:0692000002@127.0.0.1");
    // The part before the first dot, m1, is the engine id that links the file to its call.
    const auto chemin = (m.dossier.chemin() / "dump-m1.1=>sip:0692000001@127.0.0.1-1-2-3-4-5-6-dec.wav").string();
    EXPECT_EQ(resume(m(p::EnregistrementEchoue{chemin})),
              (std::vector<std::string>{"Message L'enregistrement de l'appel avec 0692000001 a échoué : son fichier "
                                        "audio n'a pas pu être écrit."}));
    EXPECT_TRUE(m.par_moteur("m1").fichiersEnregistrement.empty());
    // The card of that call, and of no other, stops saying that it records.
    EXPECT_FALSE(m.par_moteur("m1").enregistre);
    EXPECT_TRUE(m.par_moteur("m2").enregistre);
    Machine vide;
    // With no call to name, the same path still gives a message, with a general wording in place
    // of the number.
    EXPECT_EQ(resume(vide(p::EnregistrementEchoue{chemin})),
              (std::vector<std::string>{"Message L'enregistrement de l'appel avec votre correspondant a échoué : son "
                                        "fichier audio n'a pas pu être écrit."}));
}

TEST(FinAppel, IssueEtDuree) {
    appel::Appel a;
    a.sens = appel::SensAppel::Sortant;
    const auto debut = commun::temps::lire_rfc3339("2026-12-14T10:00:00.900Z").valeur();
    a.decrocheLe = "2026-12-14T10:00:00.900Z";
    // The duration is the elapsed time cut down to whole seconds: from 00.900 to 02.100 is 1.2 s,
    // so 1. Subtracting the seconds fields alone would give 2.
    EXPECT_EQ(fin_appel::calculer_issue_appel(a, debut + 1200ms), (fin_appel::Issue{1, IssueAppel::Abouti}));
    // Thirty hours would be 108,000 s; the duration is capped at 86,400, one day.
    EXPECT_EQ(fin_appel::calculer_issue_appel(a, debut + 30h), (fin_appel::Issue{86400, IssueAppel::Abouti}));
    a.decrocheLe.reset();
    // Without an answer date the reason decides the outcome, whatever its letter case.
    a.raisonFin = "486 BUSY here";
    EXPECT_EQ(fin_appel::calculer_issue_appel(a, debut), (fin_appel::Issue{0, IssueAppel::Occupe}));
    // A date that cannot be read counts as no answer: duration 0, and the outcome comes from the
    // reason.
    a.decrocheLe = "pas une date";
    a.raisonFin = "bye";
    EXPECT_EQ(fin_appel::calculer_issue_appel(a, debut), (fin_appel::Issue{0, IssueAppel::NonRepondu}));
}

TEST(FinAppel, EvenementEtAppelSansIdMoteur) {
    coeur::EtatCoeur etat;
    auto& a = appel::creer_appel(etat, true, "sip:anonymous@x", std::nullopt, std::nullopt, T0);
    const auto e = fin_appel::construire_evenement_appel(etat, a, "SONNE", T0);
    // The keys come out in alphabetical order and the masked number as null. The ids are
    // generated, so they are taken from the call and the event; the doubled braces are how fmt
    // writes a literal one.
    EXPECT_EQ(commun::json::ecrire(e.corps),
              fmt::format(R"({{"appel":{{"debut":"{}","decroche":null,"duree":null,"id":"{}","issue":null,"numero":null,"sens":"sortant"}},"idEvenement":"{}","type":"SONNE","version":"{}"}})",
                          a.debut, a.id, e.idEvenement, coeur::VERSION));
    // A call that never got an engine id ends without FIN or history line, but its phase still
    // moves to Termine.
    EXPECT_TRUE(fin_appel::clore_appel(etat, 0, "bye", T0).empty());
    EXPECT_EQ(etat.appels[0].phase, PhaseAppel::Termine);
}

TEST(FinAppel, RemiseDEnregistrementApresCinqSecondes) {
    coeur::EtatCoeur etat;
    auto& a = appel::creer_appel(etat, true, "sip:1@x", std::nullopt, std::nullopt, T0);
    a.fin = T0;
    // Two files are attached and only one has been reported closed, so the hand-over has to rely
    // on the time since the end of the call.
    a.fichiersEnregistrement = {{"/x-enc.wav", appel::VoieEnregistrement::Enc}, {"/x-dec.wav", appel::VoieEnregistrement::Dec}};
    a.fichiersFermes = {"/x-enc.wav"};
    EXPECT_TRUE(fin_appel::verifier_enregistrement_pret(etat.appels, 0, T0 + 4999ms).empty());
    // At 4,999 ms the missing close is still awaited; at 5,000 ms the recording is handed over
    // anyway. The check one second later shows that this happens only once.
    EXPECT_EQ(fin_appel::verifier_enregistrement_pret(etat.appels, 0, T0 + 5s).size(), 1u);
    EXPECT_TRUE(fin_appel::verifier_enregistrement_pret(etat.appels, 0, T0 + 6s).empty());
}

TEST(FinAppel, TransfertEtConference) {
    struct Cas {
        const char* raison;
        std::vector<std::string> attendu;
    };
    // Only a close that says the call was transferred hangs up the consultation leg. After a plain
    // "bye" the leg stays up, for the user to go on talking. Either way its links to the ended
    // call are removed.
    for (const auto& k : {Cas{"call transferred", {"FIN", "Historique", "Raccrocher s2"}}, Cas{"bye", {"FIN", "Historique"}}}) {
        SCOPED_TRACE(k.raison);
        Machine m;
        auto& client = m.etabli("m1", "sip:1@x");
        client.transfertPrepare = appel::TransfertPrepare{"201", std::nullopt, T0, false, false};
        m(p::AppelSortant{"s2", "sip:201@x"});
        EXPECT_EQ(resume(m(p::AppelClos{"m1", k.raison})), k.attendu);
        EXPECT_FALSE(m.par_moteur("s2").appelOrigine);
        EXPECT_FALSE(m.par_moteur("s2").lieA);
    }
    Machine m;
    m.etabli("a", "sip:1@x").conference = true;
    m.etabli("b", "sip:2@x").conference = true;
    m(p::AppelClos{"a", "bye"});
    // A conference of one makes no sense, so the end of a clears the mark on b too.
    EXPECT_FALSE(m.par_moteur("b").conference);
}

TEST(Transferts, PreparationEtEchecs) {
    Machine m;
    m.etat.indicatif = "+262";
    m(p::AppelEntrantSurCompte{"m1", "sip:0692000001@127.0.0.1:5070", std::nullopt, AOR});
    // The transfer functions take the call's own id, not the engine id m1.
    const auto id = m.par_moteur("m1").id;
    auto non = transferts::preparer_transfert_assiste(m.etat, "inconnu", "201", T0, false);
    ASSERT_FALSE(non);
    EXPECT_EQ(non.erreur(), "Cet appel est déjà terminé.");
    // Created directly, so it has no engine id and is not established. The refusal differs from
    // the one for an unknown id, which is taken as a call already ended.
    auto sans_id = appel::creer_appel(m.etat, false, "sip:2@x", std::nullopt, std::nullopt, T0).id;
    auto r = transferts::preparer_transfert_assiste(m.etat, sans_id, "201", T0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.erreur(), "Appel pas encore établi.");
    m(p::AppelEtabli{"m1"});
    auto ok = transferts::preparer_transfert_assiste(m.etat, id, "201", T0, false);
    ASSERT_TRUE(ok) << ok.erreur();
    // The client is put on hold before the consultation is dialled, and both commands come back
    // together.
    ASSERT_EQ(resume(*ok).size(), 2u);
    EXPECT_EQ(resume(*ok)[0], "Attente m1");
    EXPECT_TRUE(resume(*ok)[1].starts_with("Numeroter "));
    // The first preparation is remembered on the call, so a second one is refused even though the
    // consultation has no engine id yet.
    auto deux = transferts::preparer_transfert_assiste(m.etat, id, "201", T0, false);
    ASSERT_FALSE(deux);
    EXPECT_EQ(deux.erreur(), "Un transfert est déjà en préparation.");
}

TEST(Transferts, EchecDuTransfertAuStandard) {
    Machine m;
    auto& client = m.etabli("m1", "sip:0692000001@127.0.0.1:5070");
    client.transfertPrepare = appel::TransfertPrepare{"201", std::nullopt, T0, false, false};
    // Sets the call up as being in transfer. The leg s2 then has to arrive and be answered before
    // the transfer can be concluded.
    client.phase = PhaseAppel::Transfert;
    m(p::AppelSortant{"s2", "sip:201@127.0.0.1:5070"});
    m(p::AppelEtabli{"s2"});
    auto fin = transferts::conclure_transfert_assiste(m.etat, m.par_moteur("m1").id);
    ASSERT_TRUE(fin) << fin.erreur();
    // First refusal: the consultation is hung up and the transfer tried once more, silently.
    EXPECT_EQ(resume(m(p::TransfertEchoue{"m1", "486 Busy Here"})),
              (std::vector<std::string>{"Raccrocher s2", "Transferer m1 sip:201@127.0.0.1:5070"}));
    // The same event now ends differently, since the one retry has been used: the client goes back
    // on hold and the user is told why.
    EXPECT_EQ(resume(m(p::TransfertEchoue{"m1", "486 Busy Here"})),
              (std::vector<std::string>{"Attente m1", "Message Le transfert a échoué (occupé). L'appel vous revient, en attente."}));

    Machine nox;
    auto& a = nox.etabli("m1", "sip:0692000001@x");
    // A transfer under way without a consultation leg: there is nothing to hang up and no second
    // try, so the first refusal is final. The target also selects the special message.
    a.transfertEnCours = "sip:nox-7@127.0.0.1:5070";
    a.phase = PhaseAppel::Transfert;
    // The call was muted, so the microphone is opened again before the call is put back on hold.
    a.muet = true;
    EXPECT_EQ(resume(nox(p::TransfertEchoue{"m1", "480 Temporarily Unavailable"})),
              (std::vector<std::string>{"Micro m1", "Attente m1", "Notification Transfert sans réponse",
                                        "Message Le transfert a échoué : Nox n'est pas disponible pour le moment (forfait ou réglage du cabinet). L'appel vous revient, en attente."}));
    EXPECT_EQ(nox.par_moteur("m1").phase, PhaseAppel::Attente);
    // An unknown reason is shown as it is, cut to 60 characters: 70 go in, 60 come out.
    const std::string longue(70, 'x');
    EXPECT_EQ(transferts::texte_refus_transfert(longue), std::string(60, 'x'));
}

// A blind transfer's target is read as the dial box reads it: an address keeps its user and port,
// a user name or a number goes to the account's domain. The transferee dials it, so neither this
// station's transport nor its outgoing line goes with it.
TEST(Transferts, CibleLueCommeAuNumeroteur) {
    struct Cas {
        std::string cible, envoye;
    };
    const Cas cas[] = {
        {"bob@127.0.0.1:5080", "Transferer m1 sip:bob@127.0.0.1:5080"},
        {"carole", "Transferer m1 sip:carole@127.0.0.1:5070"},
        {"203", "Transferer m1 sip:203@127.0.0.1:5070"},
        {"02 62 00 00 01", "Transferer m1 sip:0262000001@127.0.0.1:5070"},
        {"sip:dan@autre.example", "Transferer m1 sip:dan@autre.example"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.cible);
        Machine m;
        // An outgoing line is chosen here so that the comparison would fail if it found its way
        // into the target.
        m.etat.ligne_appel = "ag-2";
        m.etabli("m1", "sip:0692000001@127.0.0.1:5070");
        auto fait = transferts::preparer_transfert_aveugle(m.etat, m.par_moteur("m1").id, c.cible);
        ASSERT_TRUE(fait) << fait.erreur();
        EXPECT_EQ(resume(*fait), std::vector<std::string>{c.envoye});
        // The call keeps the target as the user typed it, spaces included; only the command
        // carries the full address.
        EXPECT_EQ(m.par_moteur("m1").transfertVers, c.cible);
    }
    Machine m;
    m.etabli("m1", "sip:0692000001@127.0.0.1:5070");
    // An address with a parameter after the host is refused, and the refusal leaves the call in
    // progress as it was.
    auto refus = transferts::preparer_transfert_aveugle(m.etat, m.par_moteur("m1").id, "bob@h.example;ligne=x");
    ASSERT_FALSE(refus);
    EXPECT_EQ(m.par_moteur("m1").phase, PhaseAppel::EnCours);
}

TEST(Transferts, Conference) {
    Machine m;
    m.etabli("a", "sip:1@x").phase = PhaseAppel::Attente;
    m.etabli("b", "sip:2@x");
    // A third call blocks the conference even while it is only ringing. It has to end before the
    // other two can be joined.
    m(p::AppelEntrant{"c", "sip:3@x", std::nullopt});
    auto trop = transferts::demarrer_conference(m.etat.appels, m.par_moteur("a").id);
    ASSERT_FALSE(trop);
    EXPECT_EQ(trop.erreur(), "La conférence réunit trois personnes au plus : terminez d'abord les autres appels.");
    m(p::AppelClos{"c", "bye"});
    auto ok = transferts::demarrer_conference(m.etat.appels, m.par_moteur("a").id);
    ASSERT_TRUE(ok);
    // The held call is resumed first, then the two are joined.
    EXPECT_EQ(resume(*ok), (std::vector<std::string>{"Reprise a", "Reunir"}));
    // Joined only once the engine says it joined them.
    EXPECT_FALSE(m.par_moteur("a").conference);
    EXPECT_FALSE(m.par_moteur("b").conference);
    EXPECT_TRUE(transferts::conference_acceptee(m.etat.appels));
    EXPECT_TRUE(m.par_moteur("a").conference);
    EXPECT_TRUE(m.par_moteur("b").conference);
    // True is returned only when the marks change, so a repeated acceptance gives false.
    EXPECT_FALSE(transferts::conference_acceptee(m.etat.appels));
    // An acceptance that comes after one of the two ended joins nobody.
    m(p::AppelClos{"b", "bye"});
    // Puts a back to not joined, as it would be had b ended before the engine's answer.
    m.par_moteur("a").conference = false;
    EXPECT_FALSE(transferts::conference_acceptee(m.etat.appels));
    EXPECT_FALSE(m.par_moteur("a").conference);
}

TEST(Actions, LibelleAppelantEtReponsesDuMoteur) {
    struct Cas {
        std::optional<std::string> nom, numero;
        std::string attendu;
    };
    // An internal number such as p-201 is not shown: it becomes a general label, or only the name
    // when there is one. Names are trimmed, an empty name counts as none, and the spaces are taken
    // out of the number.
    const Cas cas[] = {{std::nullopt, "p-201", "Poste du cabinet"},
                       {std::nullopt, std::nullopt, "Numéro masqué"},
                       {" Marie ", "0692 12 34 56", "Marie · 0692123456"},
                       {"", "0692123456", "0692123456"},
                       {"Marie", "p-201", "Marie"}};
    for (const auto& k : cas) EXPECT_EQ(actions::libelle_appelant(k.nom, k.numero), k.attendu);
    // Only the first line is kept, trimmed and cut to 120 characters. A reply with nothing in it
    // gives a fixed text, so a message is not left without a cause.
    EXPECT_EQ(actions::premiere_ligne_reponse("  486 Busy  \nsuite"), "486 Busy");
    EXPECT_EQ(actions::premiere_ligne_reponse(" \n"), "erreur inconnue");
    EXPECT_EQ(actions::premiere_ligne_reponse(std::string(200, 'a')), std::string(120, 'a'));
    EXPECT_EQ(actions::lire_id_numerotation("ok\n  call id: 12ab \n"), "12ab");
    // The first "call id:" settles the matter: its value is blank, so the result is empty even
    // though the next line has an id.
    EXPECT_EQ(actions::lire_id_numerotation("call id:   \ncall id: x"), std::nullopt);
}

TEST(Actions, FileDesEvenements) {
    std::vector<coeur::ElementFile> file;
    // One more than the queue holds. The oldest event, "0", is dropped to make room, leaving "1"
    // to "5000".
    for (int i = 0; i < 5001; ++i) actions::ajouter_evenement_file(file, {std::to_string(i), "a", "FIN", {}, 0, {}, {}});
    ASSERT_EQ(file.size(), 5000u);
    EXPECT_EQ(file.front().idEvenement, "1");
    // The id 42 is already queued, so this event is ignored although its second field differs. The
    // last one stays "5000" and nothing is pushed out.
    actions::ajouter_evenement_file(file, {"42", "b", "FIN", {}, 0, {}, {}});
    EXPECT_EQ(file.size(), 5000u);
    EXPECT_EQ(file.back().idEvenement, "5000");
}

}  // namespace
}  // namespace quorlin::coeur::machine
