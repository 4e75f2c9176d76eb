/*
 * Checks what the core does with the engine's events: the state and wording they lead to, and the
 * work they set off. Tables of cases cover the functions that classify and word failures. Other
 * tests hand registration events straight to the handler, with the directory re-read replaced by a
 * counter or the switchboard by a fake one, and the last two run the supervisor against a scripted
 * engine and read the commands it received. Re-reads and pushes run in the background, so tests
 * wait for a condition or for the tasks to end before they count.
 */
#include "coeur/evenements.hpp"

#include "coeur/banc_moteur.hpp"
#include "coeur/confort.hpp"
#include "faux/attente.hpp"
#include "faux/horloge_faux.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "standard/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quorlin::coeur::evenements {
namespace {

using coeur::EtatInscription;
using essai::AOR_STANDARD;
using essai::BancMoteur;
using moteur::protocole::InscriptionCompte;

TEST(EvenementsMoteur, EchecPassager) {
    struct Cas {
        std::optional<std::string_view> texte;
        bool passager;
    };
    // A missing or empty reason counts as passing. A lasting refusal outweighs a passing code, so
    // 408 followed by 404 is lasting, and a refusal given in words alone counts too, in capitals
    // or not. 4080 ms and 300 stay on the passing side, as they hold no refusal.
    const Cas cas[] = {
        {std::nullopt, true},          {"", true},
        {"408 Request Timeout", true}, {"503 Service Unavailable", true},
        {"timeout", true},             {"4080 ms", true},
        {"488 Not Acceptable Here", false}, {"486 Busy Here", false},
        {"408 puis 404 Not Found", false},  {"Unauthorized", false},
        {"FORBIDDEN", false},          {"300 Multiple Choices", true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.texte.value_or("(aucun)")));
        EXPECT_EQ(est_echec_passager(c.texte), c.passager);
    }
}

TEST(EvenementsMoteur, FormulationDesEchecs) {
    struct Cas {
        std::string_view texte, libelle, indice, attendu;
    };
    // The label names the server in the sentence, and the hint closes the list of causes when
    // nothing answers. A failed name lookup has its own wording for each: a SIP domain for the
    // Centrex, an address for the switchboard. A code without a wording of its own, such as 500,
    // gets the general refusal.
    const Cas cas[] = {
        {"401 Unauthorized", "Centrex", "domaine", "Identifiants refusés par le Centrex (utilisateur ou mot de passe)."},
        {"Forbidden", "standard", "adresse du serveur",
         "Identifiants refusés par le standard (utilisateur ou mot de passe)."},
        {"Connection timed out", "Centrex", "domaine", "Le Centrex ne répond pas (réseau, pare-feu ou domaine)."},
        {"DNS lookup failed", "Centrex", "domaine", "Domaine SIP introuvable."},
        {"host not found", "standard", "adresse du serveur", "Adresse du standard introuvable."},
        {"500 Server Error", "standard", "adresse du serveur", "Inscription refusée par le standard."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(formuler_echec_inscription(c.texte, c.libelle, c.indice), c.attendu);
    }

    const std::string muet = "Le standard ne répond pas (réseau, pare-feu ou adresse du serveur).";
    struct CasStandard {
        std::optional<std::string_view> texte;
        // 0 stands for TCP, 1 for UDP after TCP has failed, and 2 for the encrypted transport, as
        // the expected sentences show.
        std::uint8_t transport;
        std::optional<std::string> attendu;
    };
    // No reason gives no sentence. The same reason reads differently by transport: a timeout names
    // TCP and UDP only once both were tried, and a 403 adds that the switchboard can be reached
    // over TCP only for transport 0. On the encrypted transport a timeout promises no fall-back to
    // clear calls.
    const CasStandard standard[] = {
        {std::nullopt, 0, std::nullopt},
        {"timeout", 0, muet},
        {"403 Forbidden", 0,
         "Identifiants refusés par le standard (utilisateur ou mot de passe). Le standard est joignable en TCP mais "
         "refuse l'inscription."},
        {"timeout", 1, "Le standard ne répond ni en TCP ni en UDP (réseau, pare-feu ou adresse du serveur)."},
        {"403 Forbidden", 1, "Identifiants refusés par le standard (utilisateur ou mot de passe)."},
        {"timeout", 2,
         "Connexion chiffrée au standard impossible (réseau, ou configuration du standard changée). La configuration "
         "est relue et l'inscription réessayée ; les appels ne passent jamais sans chiffrement."},
        {"488 Not Acceptable Here", 2, "Inscription refusée par le standard."},
    };
    for (const auto& c : standard) {
        // The transport is a uint8_t, which would be appended to the text as a raw character;
        // to_string makes it a number.
        SCOPED_TRACE(std::string(c.texte.value_or("(aucun)")) + " / " + std::to_string(c.transport));
        EXPECT_EQ(formuler_echec_standard(c.texte, c.transport), c.attendu);
    }
}

TEST(EvenementsMoteur, NouvelEtat) {
    using E = EtatInscription;
    struct Cas {
        InscriptionCompte evenement;
        E avant, apres;
    };
    // The event gives registered, in progress, reason and account, in that order. An attempt in
    // progress leaves a registered account as it is, so a renewal does not make the page flicker,
    // but it moves a starting one to Inscription. A failure does replace Inscrit.
    const Cas cas[] = {
        {{true, false, {}, {}}, E::Echec, E::Inscrit},
        {{false, true, {}, {}}, E::Inscrit, E::Inscrit},
        {{false, true, {}, {}}, E::Demarrage, E::Inscription},
        {{false, false, "timeout", {}}, E::Inscrit, E::Echec},
    };
    for (const auto& c : cas) EXPECT_EQ(nouvel_etat_inscription(c.evenement, c.avant), c.apres);
}

// A core that has never started an engine: the handler on its own.
struct Sans : BancMoteur {
    // The flags ask for the personal account and for the switchboard's, in that order; the last
    // two tests of the file switch on one or the other.
    Sans() : BancMoteur(true, true, "") {}
};

TEST(EvenementsMoteur, CompteViseEtArretDuMoteur) {
    Sans banc;
    // No account named, or another account: the personal block.
    traiter_evenement_moteur(banc.coeur, InscriptionCompte{false, false, "401 Unauthorized", std::nullopt});
    traiter_evenement_moteur(banc.coeur, InscriptionCompte{true, false, std::nullopt, "sip:bob@ailleurs.re"});
    // The success for another address has replaced the failure before it and cleared its text,
    // since both went to the personal block. The switchboard's block has not moved from its
    // starting state.
    banc.lire([](auto& e) {
        EXPECT_EQ(e.inscription_etat, EtatInscription::Inscrit);
        EXPECT_FALSE(e.inscription_detail);
        EXPECT_EQ(e.standard.etat, EtatInscription::Demarrage);
        return 0;
    });
    // The switchboard's own address, written another way.
    traiter_evenement_moteur(banc.coeur, InscriptionCompte{true, false, std::nullopt, "<sip:p-201@127.0.0.1:5070;transport=tcp>"});
    // Angle brackets and the transport parameter do not count when an event is matched to an
    // account, so this reaches the switchboard's block.
    EXPECT_EQ(banc.lire([](auto& e) { return e.standard.etat; }), EtatInscription::Inscrit);
    // A registration that went through over TCP sets this flag, which later keeps a refusal from
    // being answered by a try over UDP.
    EXPECT_TRUE(banc.lire([](auto& e) { return e.tcp_confirme; }));

    // The stop names no account, so both blocks, registered until now, must take the same state
    // and text.
    traiter_evenement_moteur(banc.coeur, moteur::protocole::MoteurArrete{});
    banc.lire([](auto& e) {
        EXPECT_EQ(e.inscription_etat, EtatInscription::MoteurAbsent);
        EXPECT_EQ(e.inscription_detail, std::string(TEXTE_MOTEUR_ARRETE));
        EXPECT_EQ(e.standard.etat, EtatInscription::MoteurAbsent);
        EXPECT_EQ(e.standard.detail, std::string(TEXTE_MOTEUR_ARRETE));
        return 0;
    });
}

// A core on an injected clock whose directory re-reads are only counted.
struct RelecturesComptees : Sans {
    // Not owned: the clock belongs to the core, and this pointer is good only while the core keeps
    // it.
    faux::HorlogeFaux* horloge = nullptr;
    // Atomic because the re-read runs on another thread while the test reads the count.
    std::atomic<int> relectures = 0;
    RelecturesComptees() {
        auto h = std::make_unique<faux::HorlogeFaux>(1'000'000, 0);
        // Taken before the move, which leaves h empty.
        horloge = h.get();
        coeur->horloge = std::move(h);
        // Replaces the real re-read with one that counts and reports success at once, so no
        // switchboard is needed. The replacement is set by a free function, outside the core, and
        // so does not go away with it.
        definir_relecture_annuaire([this](const std::shared_ptr<coeur::Coeur>&) {
            ++relectures;
            return true;
        });
    }
    // The replacement captures this fixture, so it is withdrawn before the counter it increments
    // is destroyed.
    ~RelecturesComptees() { definir_relecture_annuaire(nullptr); }
};

TEST(EvenementsMoteur, RefusEnClairRelitLAnnuaireAuPlusToutesLes30s) {
    RelecturesComptees banc;
    auto* h = banc.horloge;
    auto& relectures = banc.relectures;
    {
        // After one TCP registration there is no UDP fall-back to try first.
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.tcp_confirme = true;
    }
    auto refus = [&] {
        traiter_evenement_moteur(banc.coeur, InscriptionCompte{false, false, "403 Forbidden", AOR_STANDARD});
    };
    const std::string refus_en_clair =
        "Le standard refuse ce poste : il n'accepte plus que les appels chiffrés (sans doute déjà activés sur un "
        "autre appareil de ce poste), et cet appareil n'a pas reçu sa configuration chiffrée. Ré-appairez le poste "
        "ou prévenez le cabinet.";
    refus();
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return relectures == 1; }));
    EXPECT_TRUE(banc.attendre([&](auto& e) { return e.standard.detail == refus_en_clair; }));
    // The delay runs from the last re-read, not from the last refusal: the one at 10 s asks for
    // nothing, and the one at 31 s is read although it comes only 21 s after it.
    h->avancer(10'000);
    refus();
    h->avancer(21'000);
    refus();
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return relectures == 2; }));
    // The wait above ends as soon as the count reads 2; this second look also rejects a count that
    // has since gone past it.
    EXPECT_EQ(relectures, 2);
}

TEST(EvenementsMoteur, RelecturesDInscriptionRegroupees) {
    // Each new registration asks for a re-read; while one runs, the requests wait as one.
    Sans banc;
    std::mutex verrou;
    std::condition_variable condition;
    std::atomic<int> relectures = 0;
    bool liberee = false;
    definir_relecture_annuaire([&](const std::shared_ptr<coeur::Coeur>&) {
        // The re-read stays blocked here until the test sets liberee. Waiting on the condition
        // gives the mutex back, which lets the test lock it to look at the count and to open the
        // way. Once set, liberee stays true, so later re-reads return at once.
        std::unique_lock garde(verrou);
        ++relectures;
        condition.notify_all();
        condition.wait(garde, [&] { return liberee; });
        return true;
    });
    // The refusal first takes the account out of Inscrit; the success after it is then a new
    // registration and not a renewal, which would follow another rule.
    auto nouvelle_inscription = [&] {
        traiter_evenement_moteur(banc.coeur, InscriptionCompte{false, false, "401 Unauthorized", AOR_STANDARD});
        traiter_evenement_moteur(banc.coeur, InscriptionCompte{true, false, std::nullopt, AOR_STANDARD});
    };
    nouvelle_inscription();
    {
        std::unique_lock garde(verrou);
        // Makes sure the first re-read is really under way. Requests sent before it started could
        // be merged with it, and the final count would then prove nothing.
        ASSERT_TRUE(condition.wait_for(garde, essais::ATTENTE_MAX, [&] { return relectures == 1; }));
    }
    // Five requests arrive while the first re-read is held. They must end up as a single further
    // one, for a total of 2 instead of 6.
    for (int i = 0; i < 5; ++i) nouvelle_inscription();
    {
        std::lock_guard garde(verrou);
        liberee = true;
        condition.notify_all();
    }
    // The flag must stay up until the grouped re-read is done too; if it dropped between the two,
    // this wait could end with the count still at 1.
    EXPECT_TRUE(banc.attendre([](auto& e) { return !e.lien.relecture_annuaire_en_cours; }));
    EXPECT_EQ(relectures, 2);
    // Once idle, the next request reads again.
    nouvelle_inscription();
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return relectures == 3; }));
    EXPECT_TRUE(banc.attendre([](auto& e) { return !e.lien.relecture_annuaire_en_cours; }));
    // The replacement refers to local variables of this test, so it must not outlive them.
    definir_relecture_annuaire(nullptr);
}

// A renewed registration re-reads the directory only once the last station check is ten minutes
// old; a re-read the planner schedules counts as a check too, a new registration does not.
TEST(EvenementsMoteur, InscriptionRenouveleeRelitAuPlusToutesLes600s) {
    RelecturesComptees banc;
    auto* h = banc.horloge;
    auto& relectures = banc.relectures;
    enum class Genre { Renouvelee, Nouvelle, Planifiee };
    const auto evenement = [&](Genre genre) {
        if (genre == Genre::Planifiee) {
            // Makes only the planner's delay check, with a limit of 60 s. When it answers true it
            // takes the present as the last check; no re-read is started from here, so the counter
            // does not move on these steps.
            ASSERT_TRUE(poste::verifier_delai_ecoule(*banc.coeur, 60));
            return;
        }
        if (genre == Genre::Nouvelle)
            traiter_evenement_moteur(banc.coeur, InscriptionCompte{false, false, "401 Unauthorized", AOR_STANDARD});
        traiter_evenement_moteur(banc.coeur, InscriptionCompte{true, false, std::nullopt, AOR_STANDARD});
        // Lets a re-read finish before the next step, which could otherwise be merged with it and
        // go uncounted.
        EXPECT_TRUE(banc.attendre([](auto& e) { return !e.lien.relecture_annuaire_en_cours; }));
    };
    // avance_ms is the time since the step before and relectures the running total, so the steps
    // only make sense in this order.
    struct Pas {
        std::uint64_t avance_ms;
        Genre genre;
        int relectures;
    } pas[] = {
        {0, Genre::Planifiee, 0},         // a station check at 0 s
        {0, Genre::Nouvelle, 1},          // new: read at once, the check's instant left at 0 s
        {599'000, Genre::Renouvelee, 1},  // 599 s after the check
        {1'000, Genre::Renouvelee, 2},    // 600 s: read, the check now at 600 s
        {300'000, Genre::Planifiee, 2},   // the planner's re-read checks at 900 s…
        {400'000, Genre::Renouvelee, 2},  // …so the renewal 400 s later waits
        {100'000, Genre::Nouvelle, 3},    // new at 1400 s: read, the check still at 900 s
        {200'000, Genre::Renouvelee, 4},  // 700 s after the planner's check
    };
    for (const auto& p : pas) {
        SCOPED_TRACE(p.relectures);
        h->avancer(p.avance_ms);
        evenement(p.genre);
        // For a step that expects no re-read this is true at once. It is the wait inside evenement
        // that leaves an unwanted one the time to be counted before the exact comparison.
        EXPECT_TRUE(moteur::essai::attendre_que([&] { return relectures == p.relectures; }));
        EXPECT_EQ(relectures, p.relectures) << p.avance_ms;
    }
}

// A new switchboard registration tells the switchboard the station's status and comfort settings
// again, unchanged as they are (it may have lost them while the station was away); a renewed one
// sends only what changed since the last push.
TEST(EvenementsMoteur, NouvelleInscriptionRediteStatutEtConfort) {
    RelecturesComptees banc;
    faux::Standard standard;
    standard.ajouter_compte(essai::COMPTE_STANDARD.utilisateur, essai::COMPTE_STANDARD.motDePasse);
    // Directs the switchboard client to the fake server and gives it that server's certificate
    // authority file, so the pushes are real requests that the fake records.
    standard::client_standard::definir_configuration_standard({standard.adresse_appairage(), standard.fichier_ac()});
    // Lists the paths of the PUT requests received since the start. They are sorted because
    // comfort and presence are pushed by background tasks, whose order of arrival is not fixed.
    const auto pousses = [&] {
        std::vector<std::string> chemins;
        for (const auto& r : standard.requetes())
            if (r["methode"] == "PUT") chemins.push_back(r["chemin"]);
        std::sort(chemins.begin(), chemins.end());
        return chemins;
    };
    // Both told once already: unforced, neither would go again.
    confort::synchroniser_confort(*banc.coeur, false);
    standard::presence::resynchroniser_presence(*banc.coeur, false);
    ASSERT_TRUE(banc.coeur->taches.attendre_fin(essais::ATTENTE_MAX));
    const std::vector<std::string> une_fois{"/postes/confort", "/postes/presence"};
    ASSERT_EQ(pousses(), une_fois);

    // A false sends a refusal, which makes the next true a new registration; a true right after a
    // true is a renewal. Waiting for the tasks to end makes the list of pushes complete before it
    // is read.
    const auto inscription = [&](bool inscrit) {
        traiter_evenement_moteur(banc.coeur, InscriptionCompte{inscrit, false,
                                                               inscrit ? std::nullopt : std::optional<std::string>("401 Unauthorized"),
                                                               AOR_STANDARD});
        ASSERT_TRUE(banc.coeur->taches.attendre_fin(essais::ATTENTE_MAX));
    };
    // The switchboard account was not registered yet, so this is a new registration: both are
    // pushed again although nothing changed, and the total goes from 2 to 4.
    inscription(true);
    EXPECT_EQ(pousses(), (std::vector<std::string>{"/postes/confort", "/postes/confort", "/postes/presence",
                                                   "/postes/presence"}));
    // A renewal with nothing changed adds no request.
    inscription(true);
    EXPECT_EQ(pousses().size(), 4u);
    inscription(false);
    inscription(true);
    // The refusal and the registration after it add one pair between them, 4 to 6, since only a
    // new registration repeats the two.
    EXPECT_EQ(pousses().size(), 6u);
    // Comfort settings changed and not pushed yet: the renewal sends them.
    {
        std::lock_guard verrou(banc.coeur->verrou);
        // Written straight into the state, without the call that would normally push it, so the
        // renewal is the only thing that can send it.
        banc.coeur->etat.reglages.mobileRenvoi = "0692123456";
    }
    inscription(true);
    // Four comfort pushes against three for presence: the renewal sent just the part that had
    // changed.
    EXPECT_EQ(pousses(), (std::vector<std::string>{"/postes/confort", "/postes/confort", "/postes/confort",
                                                   "/postes/confort", "/postes/presence", "/postes/presence",
                                                   "/postes/presence"}));
}

TEST(EvenementsMoteur, RepliSurUdpUneSeuleFois) {
    // As a registrar does, the failure comes well after the engine took the account line.
    BancMoteur banc(false, true,
                    "uanew repondre\nuanew attendre 200\n" +
                        essai::evenement_inscription("uanew", "REGISTER_FAIL", AOR_STANDARD, "Request timeout"));
    // The script answers an added account with a failure each time, so the first try over TCP and
    // the one over UDP both fail and the core runs through the whole fall-back.
    superviseur::lancer_superviseur(banc.coeur);
    const std::string ni_tcp_ni_udp =
        "Le standard ne répond ni en TCP ni en UDP (réseau, pare-feu ou adresse du serveur).";
    // Text and state are awaited together, because Echec may already show after the TCP failure,
    // before UDP has been tried.
    ASSERT_TRUE(banc.attendre([&](auto& e) {
        return e.standard.detail == ni_tcp_ni_udp && e.standard.etat == EtatInscription::Echec;
    }));
    banc.lire([](auto& e) {
        EXPECT_EQ(e.standard.etat, EtatInscription::Echec);
        EXPECT_EQ(e.transport_standard, 1u);
        EXPECT_EQ(e.adresse_standard, "sip:p-201@127.0.0.1:5070;transport=udp");
        return 0;
    });
    // The fall-back text is replaced by the final one, so it has to be looked for among the values
    // published along the way.
    const auto details = banc.suite_publiee("standard", "detail");
    EXPECT_NE(std::find(details.begin(), details.end(), std::string(TEXTE_REPLI_UDP)), details.end());

    std::vector<std::string> commandes;
    for (const auto& l : banc.journal_faux())
        if (l.starts_with("recu ")) commandes.push_back(l);
    // Exactly three commands: the account added over TCP, removed, then added over UDP. A fourth
    // would mean another attempt after the UDP failure. The removal comes before the second
    // addition, so the same address is not held twice.
    ASSERT_EQ(commandes.size(), 3u);
    EXPECT_NE(commandes[0].find("uanew <sip:p-201@127.0.0.1:5070;transport=tcp>"), std::string::npos) << commandes[0];
    EXPECT_NE(commandes[1].find("uadel sip:p-201@127.0.0.1:5070 "), std::string::npos) << commandes[1];
    EXPECT_NE(commandes[2].find("uanew <sip:p-201@127.0.0.1:5070;transport=udp>"), std::string::npos) << commandes[2];
}

TEST(EvenementsMoteur, CompteSipInscritRecoitRenvoiEtNePasDeranger) {
    // The engine forgets both with each start: they are sent again when the personal account
    // registers, a forwarding made only of blanks is not sent, and the engine's refusal reaches the
    // page.
    struct Cas {
        std::string renvoi;
        bool ne_pas_deranger;
        std::vector<std::string> attendues;
    };
    // A forwarding and do not disturb give two commands, in that order. With both off nothing is
    // sent, not even a command to switch them off.
    const Cas cas[] = {
        {"0692000009", true, {"cfu 0692000009", "dnd yes"}},
        {"   ", true, {"dnd yes"}},
        {"", false, {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.renvoi);
        // The doubled backslash puts the two characters \n into the script's refusal text instead
        // of ending its line. The message expected on the page stops before them, so only the
        // first line of the refusal is shown.
        BancMoteur banc(true, false, "cfu refuser renvoi impossible\\nsuite\n");
        superviseur::lancer_superviseur(banc.coeur);
        // The handle on the engine is needed further down to send the closing command, so the test
        // goes on only once the state holds one.
        ASSERT_TRUE(banc.attendre([](const auto& e) { return e.moteur.has_value(); }));
        banc.lire([&](auto& e) {
            e.reglages.renvoi = c.renvoi;
            e.reglages.nePasDeranger = c.ne_pas_deranger;
            return 0;
        });
        traiter_evenement_moteur(banc.coeur, InscriptionCompte{true, false, std::nullopt, essai::AOR_SIP});
        // A command sent after them marks the end of what the registration sent.
        (void)banc.lire([](const auto& e) { return *e.moteur; })->envoyer_commande(moteur::commandes::RetirerTousComptes{});
        std::vector<std::string> vues;
        ASSERT_TRUE(moteur::essai::attendre_que([&] {
            // The log is read again from the start at each try, so what the last try collected
            // must go first.
            vues.clear();
            // Keeps the command alone, from its name up to the en_attente= that follows it in the
            // log, for example "cfu 0692000009". Other commands, such as the account being added,
            // are passed over.
            for (const auto& l : banc.journal_faux())
                for (const char* nom : {" cfu ", " dnd ", " uadelall "})
                    if (const auto p = l.find(nom); p != std::string::npos)
                        vues.push_back(l.substr(p + 1, l.rfind(" en_attente=") - p - 1));
            return !vues.empty() && vues.back().starts_with("uadelall");
        }));
        // Drops the closing command, which served only as a marker.
        vues.pop_back();
        EXPECT_EQ(vues, c.attendues);
        // Only the case with two commands sends cfu, the one the script refuses, so only there can
        // the refusal reach the page.
        if (c.attendues.size() == 2) {
            EXPECT_TRUE(moteur::essai::attendre_que([&] {
                const auto m = banc.pont->messages();
                return std::find(m.begin(), m.end(), "Action refusée par le moteur SIP : renvoi impossible") != m.end();
            }));
        }
    }
}

}  // namespace
}  // namespace quorlin::coeur::evenements
