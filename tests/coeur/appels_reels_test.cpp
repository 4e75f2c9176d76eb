// Real calls on loopback: kamailio as the registrar; the program's core on the engine stand-in
// over Debian's baresip, registered as 201 and driven by the page's own commands through the
// dispatcher; its peers, 202 and 203, are stand-ins driven directly through their control ports.
// Each step is checked where it shows: in the call views of the snapshots the core published, at
// the peer's engine, and in the history line written at the end.

#include "coeur/banc_moteur.hpp"
#include "coeur/entretien.hpp"
#include "coeur/evenements.hpp"
#include "coeur/historique.hpp"
#include "coeur/transferts.hpp"
#include "coeur/vues_annuaire.hpp"
#include "faux/application_faux.hpp"
#include "faux/correspondant.hpp"
#include "faux/registraire.hpp"
#include "faux/tonalites_entendues.hpp"
#include "faux/standard.hpp"
#include "standard/annuaire_standard.hpp"
#include "standard/client_standard.hpp"
#include "velmorand/file.hpp"
#include "velmorand/poste.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <thread>

namespace quorlin::coeur::essai {
namespace {

using faux::Correspondant;
using historique::IssueAppel;
using historique::LigneHistorique;
using nlohmann::json;
using Valeur = commun::json::Valeur;
using Reponse = faux::ApplicationFaux::Reponse;

const Reponse NUL{true, "null"};

// The housekeeping ticks, once a second as the program runs them, until the owner goes.
class Entretien {
public:
    explicit Entretien(std::shared_ptr<coeur::Coeur> coeur) : fil_([this, coeur] { tourner(coeur); }) {}
    ~Entretien() {
        {
            std::lock_guard verrou(verrou_);
            arret_ = true;
        }
        reveil_.notify_all();
        fil_.join();
    }

private:
    void tourner(const std::shared_ptr<coeur::Coeur>& coeur) {
        std::unique_lock verrou(verrou_);
        for (std::uint64_t n = 1; !reveil_.wait_for(verrou, 1s, [this] { return arret_; }); ++n) {
            verrou.unlock();
            entretien::passe_entretien(coeur, n);
            verrou.lock();
        }
    }

    std::mutex verrou_;
    std::condition_variable reveil_;
    bool arret_ = false;
    std::thread fil_;
};

// The program: its core on the stand-in with the personal account 201, registered, the page's
// commands reaching it through the dispatcher.
struct Poste {
    BancMoteur banc;
    faux::ApplicationFaux page;
    std::size_t suivis = 0;   // snapshots already looked at by the steps
    std::optional<Entretien> entretien;

    explicit Poste(const std::string& domaine)
        : banc(true, false, "", Correspondant::executable(),
               coffre::comptes::CompteSip{"201", "secret-201", domaine, "", "", "", "udp"}) {
        demarrer([](const auto& e) { return e.inscription_etat == coeur::EtatInscription::Inscrit; });
    }
    // A station of the office: only its switchboard account `utilisateur` on the registrar.
    Poste(const std::string& domaine, const std::string& utilisateur)
        : banc(false, true, "", Correspondant::executable(), COMPTE_SIP,
               coffre::comptes::CompteStandard{domaine, utilisateur, "secret-" + utilisateur}) {
        demarrer([](const auto& e) { return e.standard.etat == coeur::EtatInscription::Inscrit; });
    }

    void demarrer(const std::function<bool(const coeur::EtatCoeur&)>& inscrit) {
        page.application.coeur = banc.coeur;
        banc.lire([](auto& e) { return e.veille.adresse_reseau = "127.0.0.1"; });
        superviseur::lancer_superviseur(banc.coeur);
        if (!banc.attendre(inscrit)) throw std::runtime_error("poste pas inscrit");
        entretien.emplace(banc.coeur);
    }

    Reponse commande(const std::string& nom, const json& arguments) { return page.commande(nom, arguments.dump()); }

    // The first call view, in a snapshot published after the one the previous step matched, that
    // satisfies `condition`; none when no such snapshot came in time.
    std::optional<Valeur> vue(const std::function<bool(const Valeur&)>& condition) {
        std::optional<Valeur> trouvee;
        moteur::essai::attendre_que([&] {
            const auto etats = banc.pont->etats(suivis);
            for (std::size_t i = 0; i < etats.size(); ++i)
                for (const auto& v : etats[i].at("appels"))
                    if (condition(v)) {
                        trouvee = v;
                        suivis += i + 1;
                        return true;
                    }
            suivis += etats.size();
            return false;
        });
        return trouvee;
    }
    std::optional<Valeur> vue(const std::string& id, const std::string& phase) {
        return vue([&](const Valeur& v) { return v.at("id") == id && v.at("phase") == phase; });
    }

    // The history once it holds `nombre` lines, as the core keeps it; the encrypted file on disk
    // must hold the same lines.
    std::vector<LigneHistorique> historique(std::size_t nombre) {
        const auto tenu = [&] {
            return banc.lire([](const auto& e) { return e.historique; });
        };
        if (!moteur::essai::attendre_que([&] { return tenu().size() >= nombre; })) return tenu();
        // The file is written after the change in memory, outside the core lock: give its
        // writer the time to land it.
        const auto lignes = tenu();
        const auto sur_disque = [&] { return historique::charger_historique(banc.coeur->fichier_historique); };
        moteur::essai::attendre_que([&] { return sur_disque() == tenu(); });
        EXPECT_EQ(sur_disque(), tenu());
        return tenu();
    }
};

class AppelsReels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible() ||
            !std::filesystem::exists(Correspondant::executable()))
            GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
        registraire_.emplace(std::map<std::string, std::string>{
            {"201", "secret-201"}, {"202", "secret-202"}, {"203", "secret-203"},
            // The office's stations on their switchboard accounts, and a parking place.
            {"p-201", "secret-p-201"}, {"p-202", "secret-p-202"}, {"parc-4", "secret-parc-4"}});
        domaine_ = "127.0.0.1:" + std::to_string(registraire_->port());
    }

    // A peer registered under `numero`.
    std::unique_ptr<Correspondant> correspondant(const std::string& numero) {
        auto pair = std::make_unique<Correspondant>();
        pair->inscrire(numero, domaine_);
        return pair;
    }

    // The peer `numero` calls the program; the call's id here and at the peer once it rings here.
    std::pair<std::string, std::string> sonner(Poste& poste, Correspondant& pair, const std::string& numero) {
        const auto id_pair = faux::id_de_numerotation(pair.commande("dial", "sip:201@" + domaine_));
        if (id_pair.empty()) throw std::runtime_error(numero + " ne compose pas");
        const auto sonne = poste.vue([](const Valeur& v) { return v.at("sens") == "entrant" && v.at("phase") == "sonne"; });
        if (!sonne) throw std::runtime_error("201 ne sonne pas");
        EXPECT_EQ(sonne->at("numero"), numero);
        EXPECT_TRUE(sonne->at("decrocheLe").is_null());
        return {sonne->at("id"), id_pair};
    }

    // The program dials 202 from the page and the peer answers; the call's id at both ends.
    std::pair<std::string, std::string> etablir(Poste& poste, Correspondant& pair) {
        const auto appel = poste.commande("appeler", {{"numero", "202"}});
        if (!appel.first) throw std::runtime_error(appel.second);
        const std::string id = json::parse(appel.second).get<std::string>();
        const auto compose = poste.vue(id, "numerotation");
        EXPECT_TRUE(compose);
        if (compose) {
            EXPECT_EQ(compose->at("sens"), "sortant");
            EXPECT_EQ(compose->at("numero"), "202");
            EXPECT_TRUE(compose->at("decrocheLe").is_null());
        }
        const auto entrant = pair.evenement("CALL_INCOMING");
        EXPECT_NE(entrant.value("peeruri", "").find("sip:201@"), std::string::npos) << entrant.dump();
        const std::string id_pair = entrant.value("id", "");
        if (id_pair.empty() || !pair.commande("accept", id_pair).ok) throw std::runtime_error("202 ne décroche pas");
        const auto etabli = poste.vue(id, "en_cours");
        EXPECT_TRUE(etabli);
        if (etabli) {
            EXPECT_TRUE(etabli->at("decrocheLe").is_string());
            EXPECT_EQ(etabli->at("muet"), false);
            EXPECT_EQ(etabli->at("attenteDistante"), false);
        }
        EXPECT_FALSE(pair.evenement("CALL_ESTABLISHED", id_pair).is_null());
        return {id, id_pair};
    }

    // A registrar with the user "carole" beside 201 and 202; the two ways to name her other than
    // by a number: her address with its port, and her bare user name.
    std::vector<std::string> cibles_carole() {
        registraire_.emplace(std::map<std::string, std::string>{
            {"201", "secret-201"}, {"202", "secret-202"}, {"carole", "secret-carole"}});
        domaine_ = "127.0.0.1:" + std::to_string(registraire_->port());
        return {"carole@" + domaine_, "carole"};
    }

    std::optional<faux::Registraire> registraire_;
    std::string domaine_;
};

TEST_F(AppelsReels, AppelPlaceTenuMuetTouchesPuisRaccrocheParLeCorrespondant) {
    Poste poste(domaine_);
    const auto bob = correspondant("202");
    const auto [id, id_bob] = etablir(poste, *bob);

    // Hold and resume: the call's phase, and the media direction the peer's engine sees.
    EXPECT_EQ(poste.commande("attente", {{"id", id}, {"active", true}}), NUL);
    EXPECT_TRUE(poste.vue(id, "attente"));
    EXPECT_FALSE(bob->evenement("CALL_HOLD", id_bob).is_null());
    EXPECT_EQ(poste.commande("attente", {{"id", id}, {"active", false}}), NUL);
    EXPECT_TRUE(poste.vue(id, "en_cours"));
    EXPECT_FALSE(bob->evenement("CALL_RESUME", id_bob).is_null());

    // Mute, then unmute.
    for (const bool actif : {true, false}) {
        EXPECT_EQ(poste.commande("muet", {{"id", id}, {"actif", actif}}), NUL);
        EXPECT_TRUE(poste.vue([&](const Valeur& v) { return v.at("id") == id && v.at("muet") == actif; })) << actif;
    }

    // The keys the page sends, lower-case letters dropped, reach the peer in their order.
    EXPECT_EQ(poste.commande("dtmf", {{"id", id}, {"touches", "1a2#"}}), NUL);
    std::string recues;
    for (int i = 0; i < 3; ++i) recues += bob->evenement("CALL_DTMF_START", id_bob).value("param", "?");
    EXPECT_EQ(recues, "12#");

    // The peer holds and resumes: the call shows it.
    for (const bool attente : {true, false}) {
        ASSERT_TRUE(bob->commande(attente ? "hold" : "resume", id_bob).ok);
        EXPECT_TRUE(poste.vue([&](const Valeur& v) {
            return v.at("id") == id && v.at("phase") == "en_cours" && v.at("attenteDistante") == attente;
        })) << attente;
    }

    // The peer hangs up.
    ASSERT_TRUE(bob->commande("hangup", id_bob).ok);
    EXPECT_TRUE(poste.vue(id, "termine"));
    const auto lignes = poste.historique(1);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].id, id);
    EXPECT_EQ(lignes[0].sens, appel::SensAppel::Sortant);
    EXPECT_EQ(lignes[0].numero, std::optional<std::string>("202"));
    EXPECT_EQ(lignes[0].issue, IssueAppel::Abouti);
    EXPECT_FALSE(lignes[0].manque);
    // The engine took every command without a refusal.
    EXPECT_EQ(poste.banc.pont->messages(), std::vector<std::string>{});
}

TEST_F(AppelsReels, AppelRecuDecrocheEtRaccrocheParLePoste) {
    Poste poste(domaine_);
    const auto bob = correspondant("202");

    // A call the user refuses while it rings ends at the peer and is not a missed call.
    const auto [id_refuse, refuse] = sonner(poste, *bob, "202");
    EXPECT_EQ(poste.commande("raccrocher", {{"id", id_refuse}}), NUL);
    EXPECT_FALSE(bob->evenement("CALL_CLOSED", refuse).is_null());
    EXPECT_TRUE(poste.vue(id_refuse, "termine"));

    // The user gives up on a call of his own while it rings at the peer.
    const auto abandon = poste.commande("appeler", {{"numero", "202"}});
    ASSERT_TRUE(abandon.first) << abandon.second;
    const std::string id_abandon = json::parse(abandon.second).get<std::string>();
    const auto sonne_chez_bob = bob->evenement("CALL_INCOMING");
    ASSERT_FALSE(sonne_chez_bob.is_null());
    EXPECT_EQ(poste.commande("raccrocher", {{"id", id_abandon}}), NUL);
    EXPECT_FALSE(bob->evenement("CALL_CLOSED", sonne_chez_bob.value("id", "")).is_null());
    EXPECT_TRUE(poste.vue(id_abandon, "termine"));

    // The next one is answered, then the user hangs up.
    const auto [id, id_bob] = sonner(poste, *bob, "202");
    EXPECT_EQ(poste.commande("decrocher", {{"id", id}}), NUL);
    const auto decroche = poste.vue(id, "en_cours");
    ASSERT_TRUE(decroche);
    EXPECT_TRUE(decroche->at("decrocheLe").is_string());
    EXPECT_FALSE(bob->evenement("CALL_ESTABLISHED", id_bob).is_null());

    EXPECT_EQ(poste.commande("raccrocher", {{"id", id}}), NUL);
    EXPECT_TRUE(poste.vue(id, "termine"));
    EXPECT_FALSE(bob->evenement("CALL_CLOSED", id_bob).is_null());
    // A second hang-up finds the call ended.
    EXPECT_EQ(poste.commande("raccrocher", {{"id", id}}), faux::ApplicationFaux::rejet("Cet appel est déjà terminé."));

    // Newest first.
    const auto lignes = poste.historique(3);
    ASSERT_EQ(lignes.size(), 3u);
    EXPECT_EQ(lignes[0].id, id);
    EXPECT_EQ(lignes[0].sens, appel::SensAppel::Entrant);
    EXPECT_EQ(lignes[0].issue, IssueAppel::Abouti);
    EXPECT_FALSE(lignes[0].manque);
    EXPECT_EQ(lignes[1].id, id_abandon);
    EXPECT_EQ(lignes[1].sens, appel::SensAppel::Sortant);
    EXPECT_EQ(lignes[1].issue, IssueAppel::NonRepondu);
    EXPECT_EQ(lignes[2].id, id_refuse);
    EXPECT_EQ(lignes[2].issue, IssueAppel::NonRepondu);
    EXPECT_FALSE(lignes[2].manque);
}

// Calls that nobody answers: one the peer gives up while it rings here is missed; one to a
// number nobody registered ends at once.
TEST_F(AppelsReels, AppelsSansReponse) {
    Poste poste(domaine_);
    const auto bob = correspondant("202");

    const auto [manque, id_bob] = sonner(poste, *bob, "202");
    ASSERT_TRUE(bob->commande("hangup", id_bob).ok);
    EXPECT_TRUE(poste.vue(manque, "termine"));

    const auto inconnu = poste.commande("appeler", {{"numero", "209"}});
    ASSERT_TRUE(inconnu.first) << inconnu.second;
    const std::string id_inconnu = json::parse(inconnu.second).get<std::string>();
    EXPECT_TRUE(poste.vue(id_inconnu, "termine"));

    const auto lignes = poste.historique(2);
    ASSERT_EQ(lignes.size(), 2u);
    EXPECT_EQ(lignes[0].id, id_inconnu);
    EXPECT_EQ(lignes[0].sens, appel::SensAppel::Sortant);
    EXPECT_EQ(lignes[0].issue, IssueAppel::NonRepondu);
    EXPECT_FALSE(lignes[0].manque);
    EXPECT_EQ(lignes[1].id, manque);
    EXPECT_EQ(lignes[1].issue, IssueAppel::NonRepondu);
    EXPECT_TRUE(lignes[1].manque);
    EXPECT_FALSE(lignes[1].vu);
}

// Placing or answering a second call first puts the established one on hold, at the engine too.
TEST_F(AppelsReels, UnSecondAppelMetLePremierEnAttente) {
    Poste poste(domaine_);
    const auto bob = correspondant("202"), carole = correspondant("203");
    const auto [id, id_bob] = etablir(poste, *bob);

    const auto sortant = poste.commande("appeler", {{"numero", "203"}});
    ASSERT_TRUE(sortant.first) << sortant.second;
    const std::string id_sortant = json::parse(sortant.second).get<std::string>();
    EXPECT_TRUE(poste.vue(id, "attente"));
    const auto tenu = bob->evenement("CALL_HOLD", id_bob);
    EXPECT_FALSE(tenu.is_null());
    const auto chez_carole = carole->evenement("CALL_INCOMING");
    ASSERT_TRUE(carole->commande("accept", chez_carole.value("id", "")).ok);
    EXPECT_TRUE(poste.vue(id_sortant, "en_cours"));
    ASSERT_TRUE(carole->commande("hangup", chez_carole.value("id", "")).ok);
    EXPECT_TRUE(poste.vue(id_sortant, "termine"));
    bob->synchroniser();
    EXPECT_FALSE(bob->reoffert_apres(tenu, id_bob));

    EXPECT_EQ(poste.commande("attente", {{"id", id}, {"active", false}}), NUL);
    EXPECT_TRUE(poste.vue(id, "en_cours"));
    EXPECT_FALSE(bob->evenement("CALL_RESUME", id_bob).is_null());

    const auto [id_entrant, id_carole] = sonner(poste, *carole, "203");
    EXPECT_EQ(poste.commande("decrocher", {{"id", id_entrant}}), NUL);
    EXPECT_TRUE(poste.vue(id, "attente"));
    const auto tenu_encore = bob->evenement("CALL_HOLD", id_bob);
    EXPECT_FALSE(tenu_encore.is_null());
    EXPECT_TRUE(poste.vue(id_entrant, "en_cours"));
    EXPECT_FALSE(carole->evenement("CALL_ESTABLISHED", id_carole).is_null());

    // Hanging up the answered call leaves the first one held.
    EXPECT_EQ(poste.commande("raccrocher", {{"id", id_entrant}}), NUL);
    EXPECT_FALSE(carole->evenement("CALL_CLOSED", id_carole).is_null());
    EXPECT_TRUE(poste.vue(id_entrant, "termine"));
    bob->synchroniser();
    EXPECT_FALSE(bob->reoffert_apres(tenu_encore, id_bob));
    EXPECT_EQ(poste.commande("raccrocher", {{"id", id}}), NUL);
    EXPECT_FALSE(bob->evenement("CALL_CLOSED", id_bob).is_null());
    const auto lignes = poste.historique(3);
    ASSERT_EQ(lignes.size(), 3u);
    for (const auto& l : lignes) EXPECT_EQ(l.issue, IssueAppel::Abouti) << l.id;
    EXPECT_EQ(poste.banc.pont->messages(), std::vector<std::string>{});
}

TEST_F(AppelsReels, TransfertAveugleVersUnTiers) {
    Poste poste(domaine_);
    const auto bob = correspondant("202"), carole = correspondant("203");
    const auto [id, id_bob] = etablir(poste, *bob);

    EXPECT_EQ(poste.commande("transfert_aveugle", {{"id", id}, {"cible", "203"}}), NUL);
    const auto transfert = poste.vue(id, "transfert");
    ASSERT_TRUE(transfert);
    EXPECT_EQ(transfert->at("transfertVers"), "203");

    // The peer's engine follows the transfer and calls 203 itself.
    const auto entrant = carole->evenement("CALL_INCOMING");
    EXPECT_NE(entrant.value("peeruri", "").find("sip:202@"), std::string::npos) << entrant.dump();
    ASSERT_TRUE(carole->commande("accept", entrant.value("id", "")).ok);
    const auto suite = bob->evenement([&](const json& e) {
        return e.value("type", "") == "CALL_ESTABLISHED" && e.value("id", "") != id_bob;
    });
    ASSERT_FALSE(suite.is_null());
    EXPECT_TRUE(poste.vue(id, "termine"));

    const auto lignes = poste.historique(1);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].issue, IssueAppel::Abouti);
    EXPECT_EQ(poste.banc.pont->messages(), std::vector<std::string>{});

    ASSERT_TRUE(bob->commande("hangup", suite.value("id", "")).ok);
    EXPECT_FALSE(carole->evenement("CALL_CLOSED", entrant.value("id", "")).is_null());
}

// The peer hands the program over to a third party: the engine calls 203 on its own, and the
// call it started is shown and answered like any other.
TEST_F(AppelsReels, TransfereParLeCorrespondant) {
    Poste poste(domaine_);
    const auto bob = correspondant("202"), carole = correspondant("203");
    const auto [id, id_bob] = etablir(poste, *bob);

    ASSERT_TRUE(bob->commande("callfind", id_bob).ok);
    ASSERT_TRUE(bob->commande("transfer", "sip:203@" + domaine_).ok);
    const auto entrant = carole->evenement("CALL_INCOMING");
    EXPECT_NE(entrant.value("peeruri", "").find("sip:201@"), std::string::npos) << entrant.dump();
    ASSERT_TRUE(carole->commande("accept", entrant.value("id", "")).ok);
    const auto suite = poste.vue([&](const Valeur& v) {
        return v.at("id") != id && v.at("sens") == "sortant" && v.at("phase") == "en_cours";
    });
    ASSERT_TRUE(suite);
    EXPECT_TRUE(poste.vue(id, "termine"));
    const std::string id_suite = suite->at("id");

    EXPECT_EQ(poste.commande("raccrocher", {{"id", id_suite}}), NUL);
    EXPECT_FALSE(carole->evenement("CALL_CLOSED", entrant.value("id", "")).is_null());
    EXPECT_TRUE(poste.vue(id_suite, "termine"));
    const auto lignes = poste.historique(2);
    ASSERT_EQ(lignes.size(), 2u);
    for (const auto& l : lignes) EXPECT_EQ(l.issue, IssueAppel::Abouti) << l.id;
    EXPECT_EQ(poste.banc.pont->messages(), std::vector<std::string>{});
}

// A transfer target is read as the dial box reads it: an address with its port, and a bare user
// name (on the account's domain), reach that user, not a number made of their digits.
TEST_F(AppelsReels, TransfertAveugleVersUneAdresseEtUnNom) {
    for (const auto& cible : cibles_carole()) {
        SCOPED_TRACE(cible);
        Poste poste(domaine_);
        const auto bob = correspondant("202"), carole = correspondant("carole");
        const auto [id, id_bob] = etablir(poste, *bob);

        EXPECT_EQ(poste.commande("transfert_aveugle", {{"id", id}, {"cible", cible}}), NUL);
        const auto entrant = carole->evenement("CALL_INCOMING");
        ASSERT_FALSE(entrant.is_null());
        EXPECT_NE(entrant.value("peeruri", "").find("sip:202@"), std::string::npos) << entrant.dump();
        ASSERT_TRUE(carole->commande("accept", entrant.value("id", "")).ok);
        EXPECT_TRUE(poste.vue(id, "termine"));
        EXPECT_EQ(poste.banc.pont->messages(), std::vector<std::string>{});
        const auto suite = bob->evenement([&](const json& e) {
            return e.value("type", "") == "CALL_ESTABLISHED" && e.value("id", "") != id_bob;
        });
        ASSERT_FALSE(suite.is_null());
        ASSERT_TRUE(bob->commande("hangup", suite.value("id", "")).ok);
    }
}

// A blind transfer to a number nobody answers for (the transferee's NOTIFY says 404): the caller
// stays with the user, held, the page says why, and the call goes on as any other.
TEST_F(AppelsReels, TransfertAveugleEchoueGardeLAppelEnAttente) {
    Poste poste(domaine_);
    const auto bob = correspondant("202");
    const auto [id, id_bob] = etablir(poste, *bob);

    EXPECT_EQ(poste.commande("transfert_aveugle", {{"id", id}, {"cible", "209"}}), NUL);
    EXPECT_TRUE(poste.vue(id, "transfert"));
    const auto tenu = poste.vue(id, "attente");
    ASSERT_TRUE(tenu);
    EXPECT_TRUE(tenu->at("transfertVers").is_null());
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return !poste.banc.pont->messages().empty(); }));
    EXPECT_EQ(poste.banc.pont->messages(),
              std::vector<std::string>{"Le transfert a échoué (destinataire introuvable). L'appel vous revient, en attente."});

    // Still there: taken back, then hung up by the user, as the peer sees it.
    EXPECT_EQ(poste.commande("attente", {{"id", id}, {"active", false}}), NUL);
    EXPECT_TRUE(poste.vue(id, "en_cours"));
    EXPECT_EQ(poste.commande("raccrocher", {{"id", id}}), NUL);
    EXPECT_FALSE(bob->evenement("CALL_CLOSED", id_bob).is_null());
    EXPECT_TRUE(poste.vue(id, "termine"));
    const auto lignes = poste.historique(1);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].issue, IssueAppel::Abouti);
}

// This engine has no attended transfer of its own: the program holds the client and calls the
// colleague itself, and the user hears nothing of the engine's refusal.
class TransfertAssiste : public AppelsReels {
protected:
    void SetUp() override {
        AppelsReels::SetUp();
        if (IsSkipped()) return;
        poste_.emplace(domaine_);
        bob_ = correspondant("202");
        carole_ = correspondant("203");
        std::tie(client_, client_bob_) = etablir(*poste_, *bob_);

        EXPECT_EQ(poste_->commande("transfert_assiste_debut", {{"id", client_}, {"cible", "203"}}),
                  (Reponse{true, json(client_).dump()}));
        EXPECT_TRUE(poste_->vue(client_, "transfert"));

        // The consultation: the client held, the colleague called by the program.
        EXPECT_FALSE(bob_->evenement("CALL_HOLD", client_bob_).is_null());
        const auto consulte = carole_->evenement("CALL_INCOMING");
        EXPECT_NE(consulte.value("peeruri", "").find("sip:201@"), std::string::npos) << consulte.dump();
        jambe_carole_ = consulte.value("id", "");
        if (jambe_carole_.empty() || !carole_->commande("accept", jambe_carole_).ok)
            throw std::runtime_error("203 ne décroche pas");
        const auto jambe = poste_->vue([&](const Valeur& v) { return v.at("lieA") == client_ && v.at("phase") == "en_cours"; });
        if (!jambe) throw std::runtime_error("pas de consultation");
        EXPECT_EQ(jambe->at("sens"), "sortant");
        jambe_ = jambe->at("id");
        poste_->banc.lire([&](const auto& e) {
            const auto client = std::find_if(e.appels.begin(), e.appels.end(), [&](const auto& a) { return a.id == client_; });
            EXPECT_TRUE(client != e.appels.end() && client->lieA == jambe_ && client->phase == appel::PhaseAppel::Transfert);
            return 0;
        });
        EXPECT_EQ(poste_->banc.pont->messages(), std::vector<std::string>{});
    }

    std::optional<Poste> poste_;
    std::unique_ptr<Correspondant> bob_, carole_;
    std::string client_, client_bob_, jambe_, jambe_carole_;
};

// Finishing hangs the colleague's call up and hands the client over to the colleague.
TEST_F(TransfertAssiste, FiniVersLeCollegue) {
    ASSERT_EQ(poste_->commande("transfert_assiste_finir", {{"id", client_}}), NUL);
    EXPECT_FALSE(carole_->evenement("CALL_CLOSED", jambe_carole_).is_null());
    const auto transfere = carole_->evenement("CALL_INCOMING");
    EXPECT_NE(transfere.value("peeruri", "").find("sip:202@"), std::string::npos) << transfere.dump();
    ASSERT_TRUE(carole_->commande("accept", transfere.value("id", "")).ok);
    EXPECT_TRUE(poste_->vue(client_, "termine"));

    const auto lignes = poste_->historique(2);
    ASSERT_EQ(lignes.size(), 2u);
    for (const auto& l : lignes) EXPECT_EQ(l.issue, IssueAppel::Abouti) << l.id;
    ASSERT_TRUE(carole_->commande("hangup", transfere.value("id", "")).ok);
}

// The user switches between the two, then cancels: the colleague is hung up, the client resumed.
TEST_F(TransfertAssiste, BasculeEtAnnule) {
    EXPECT_EQ(poste_->commande("basculer", {{"id", client_}}), NUL);
    EXPECT_TRUE(poste_->vue(jambe_, "attente"));
    EXPECT_FALSE(carole_->evenement("CALL_HOLD", jambe_carole_).is_null());
    EXPECT_FALSE(bob_->evenement("CALL_RESUME", client_bob_).is_null());
    EXPECT_TRUE(poste_->vue(client_, "en_cours"));

    EXPECT_EQ(poste_->commande("basculer", {{"id", jambe_}}), NUL);
    EXPECT_TRUE(poste_->vue(client_, "transfert"));
    EXPECT_FALSE(bob_->evenement("CALL_HOLD", client_bob_).is_null());
    EXPECT_FALSE(carole_->evenement("CALL_RESUME", jambe_carole_).is_null());
    EXPECT_TRUE(poste_->vue(jambe_, "en_cours"));

    EXPECT_EQ(poste_->commande("transfert_assiste_annuler", {{"id", client_}}), NUL);
    EXPECT_FALSE(carole_->evenement("CALL_CLOSED", jambe_carole_).is_null());
    EXPECT_FALSE(bob_->evenement("CALL_RESUME", client_bob_).is_null());
    const auto repris = poste_->vue([&](const Valeur& v) { return v.at("id") == client_ && v.at("phase") == "en_cours"; });
    ASSERT_TRUE(repris);
    EXPECT_TRUE(repris->at("lieA").is_null());
    EXPECT_TRUE(poste_->vue(jambe_, "termine"));

    EXPECT_EQ(poste_->commande("raccrocher", {{"id", client_}}), NUL);
    EXPECT_FALSE(bob_->evenement("CALL_CLOSED", client_bob_).is_null());
    EXPECT_EQ(poste_->historique(2).size(), 2u);
}

// The consultation goes wherever a blind transfer goes: a user name on the account's domain, and
// an address with its port, reach that user, not a number made of their digits.
TEST_F(AppelsReels, TransfertAssisteVersUneAdresseEtUnNom) {
    for (const auto& cible : cibles_carole()) {
        SCOPED_TRACE(cible);
        Poste poste(domaine_);
        const auto bob = correspondant("202"), carole = correspondant("carole");
        const auto [id, id_bob] = etablir(poste, *bob);

        EXPECT_EQ(poste.commande("transfert_assiste_debut", {{"id", id}, {"cible", cible}}), (Reponse{true, json(id).dump()}));
        EXPECT_FALSE(bob->evenement("CALL_HOLD", id_bob).is_null());
        const auto consulte = carole->evenement("CALL_INCOMING");
        ASSERT_FALSE(consulte.is_null());
        EXPECT_NE(consulte.value("peeruri", "").find("sip:201@"), std::string::npos) << consulte.dump();
        ASSERT_TRUE(carole->commande("accept", consulte.value("id", "")).ok);
        ASSERT_TRUE(poste.vue([&](const Valeur& v) { return v.at("lieA") == id && v.at("phase") == "en_cours"; }));

        ASSERT_EQ(poste.commande("transfert_assiste_finir", {{"id", id}}), NUL);
        EXPECT_FALSE(carole->evenement("CALL_CLOSED", consulte.value("id", "")).is_null());
        const auto transfere = carole->evenement("CALL_INCOMING");
        EXPECT_NE(transfere.value("peeruri", "").find("sip:202@"), std::string::npos) << transfere.dump();
        ASSERT_TRUE(carole->commande("accept", transfere.value("id", "")).ok);
        EXPECT_TRUE(poste.vue(id, "termine"));
        EXPECT_EQ(poste.banc.pont->messages(), std::vector<std::string>{});
        ASSERT_TRUE(carole->commande("hangup", transfere.value("id", "")).ok);
    }
}

// The user's hold holds: a call shown held stays held at the peer when another call fails, be it
// dialled from the dial box or the colleague's call of an attended transfer; only the user's
// resume takes it off hold.
TEST_F(AppelsReels, LAttenteTientQuandUnAutreAppelEchoue) {
    struct Cas {
        std::string nom;
        std::function<Reponse(Poste&, const std::string&)> lancer;
    };
    const Cas cas[] = {
        {"appel", [](Poste& p, const std::string&) { return p.commande("appeler", {{"numero", "209"}}); }},
        {"transfert assisté",
         [](Poste& p, const std::string& id) {
             return p.commande("transfert_assiste_debut", {{"id", id}, {"cible", "209"}});
         }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Poste poste(domaine_);
        const auto bob = correspondant("202");
        const auto [id, id_bob] = etablir(poste, *bob);

        const auto lance = c.lancer(poste, id);
        ASSERT_TRUE(lance.first) << lance.second;
        const auto tenu = bob->evenement("CALL_HOLD", id_bob);
        ASSERT_FALSE(tenu.is_null());
        // Nobody is registered as 209: the registrar refuses the call (404).
        ASSERT_TRUE(poste.vue([&](const Valeur& v) { return v.at("id") != id && v.at("phase") == "termine"; }));
        bob->synchroniser();
        EXPECT_FALSE(bob->reoffert_apres(tenu, id_bob));
        EXPECT_EQ(poste.banc.lire([&](const auto& e) { return appel::trouver_appel_ouvert(e.appels, id)->phase; }),
                  appel::PhaseAppel::Attente);

        EXPECT_EQ(poste.commande("attente", {{"id", id}, {"active", false}}), NUL);
        EXPECT_FALSE(bob->evenement("CALL_RESUME", id_bob).is_null());
        EXPECT_TRUE(poste.vue(id, "en_cours"));
        // The failed call is told as such; no engine refusal is.
        EXPECT_EQ(poste.banc.pont->messages(),
                  std::vector<std::string>{"Appel vers 209 non abouti : correspondant inconnu (404 Not here)."});
        EXPECT_EQ(poste.commande("raccrocher", {{"id", id}}), NUL);
        EXPECT_FALSE(bob->evenement("CALL_CLOSED", id_bob).is_null());
    }
}

// The office service follows a real call: its events arrive in order, and the caller's name in
// its answer to the ringing names the call and its history line.
TEST_F(AppelsReels, EvenementsDUnAppelChezVelmorand) {
    faux::Standard cabinet(QR_VELMORAND_FAUX);
    const auto avant = standard::client_standard::configuration_standard();
    standard::client_standard::definir_configuration_standard({avant.adresse_appairage, cabinet.fichier_ac()});
    Poste poste(domaine_);
    cabinet.commander({{"commande", "appairage"}, {"code", "K7QM3XHD"}, {"corps", {{"identifiant", "p-201"}, {"cle", "k"}}}});
    cabinet.commander({{"commande", "reponse_evenement"}, {"type", "SONNE"},
                       {"corps", {{"contact", {{"statut", "CONNU"}, {"nom", "Mme Payet"}}}}}});
    const auto appaire = ::quorlin::velmorand::poste::appairer_velmorand(poste.banc.coeur, cabinet.origine(), "K7QM3XHD");
    standard::client_standard::definir_configuration_standard(avant);
    ASSERT_TRUE(appaire) << appaire.erreur();
    auto coeur = poste.banc.coeur;
    coeur->taches.lancer([coeur] { ::quorlin::velmorand::file::envoyer_file_velmorand(coeur); });

    const auto bob = correspondant("202");
    const auto avant_sonnerie = poste.suivis;
    const auto [id, id_bob] = sonner(poste, *bob, "202");
    // The service answers the ringing event at once: its name may already be in the first snapshot
    // that shows the call ringing, and no later one need come before the call is answered.
    poste.suivis = avant_sonnerie;
    EXPECT_TRUE(poste.vue([&](const Valeur& v) { return v.at("id") == id && v.at("nom") == "Mme Payet"; }));
    EXPECT_EQ(poste.commande("decrocher", {{"id", id}}), NUL);
    EXPECT_TRUE(poste.vue(id, "en_cours"));
    EXPECT_EQ(poste.commande("raccrocher", {{"id", id}}), NUL);
    EXPECT_TRUE(poste.vue(id, "termine"));

    std::vector<std::string> types;
    moteur::essai::attendre_que([&] {
        types.clear();
        const auto tenu = cabinet.commander({{"commande", "cabinet"}});
        for (const auto& e : tenu.at("evenements"))
            if (e.at("appel").at("id") == id) types.push_back(e.at("type").get<std::string>());
        return types.size() == 3;
    });
    EXPECT_EQ(types, (std::vector<std::string>{"SONNE", "DECROCHE", "FIN"}));
    const auto lignes = poste.historique(1);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].nom, "Mme Payet");
}

// ---- Calls through the office's switchboard ---------------------------------------------------
// The stations register their switchboard accounts with kamailio (the switchboard's SIP side) and
// reach the fake switchboard (its relay); where the switchboard would act on a call itself, the
// test plays its part with the peers' phones.
class AppelsStandardReels : public AppelsReels {
protected:
    using JsonStandard = faux::Standard::Json;

    void SetUp() override {
        AppelsReels::SetUp();
        if (IsSkipped()) return;
        standard_.emplace();
        standard::client_standard::definir_configuration_standard({standard_->adresse_appairage(), standard_->fichier_ac()});
        for (const std::string poste : {"p-201", "p-202"}) {
            standard_->ajouter_compte(poste, "secret-" + poste);
            standard::client_standard::definir_jeton_occupant(poste, std::nullopt);
            (void)standard::client_standard::prendre_refus_occupant(poste);
        }
        const JsonStandard postes = JsonStandard::array({{{"nom", "Accueil"}, {"cible", "p-201"}},
                                                         {{"nom", "Box 2"}, {"cible", "p-202"}}});
        donnee("annuaire", {{"version", "v1"},
                            {"cabinets", JsonStandard::array({{{"cabinet", "Cabinet"}, {"organisation", "org-1"},
                                                               {"postes", postes}}})}});
        // As set-up does: a new registration re-reads the directory from the switchboard.
        evenements::definir_relecture_annuaire(standard::annuaire_standard::relire_annuaire);
    }
    void TearDown() override { evenements::definir_relecture_annuaire(nullptr); }

    void donnee(const std::string& nom, JsonStandard valeur) {
        standard_->commander({{"commande", "donnee"}, {"nom", nom}, {"valeur", std::move(valeur)}});
    }
    JsonStandard lire(const std::string& nom) { return standard_->commander({{"commande", "lire"}, {"nom", nom}}); }

    // A client's phone calls the station, which answers; the call's id there and at the client.
    std::pair<std::string, std::string> repondre(Poste& poste, Correspondant& client, const std::string& compte) {
        const auto id_client = faux::id_de_numerotation(client.commande("dial", "sip:" + compte + "@" + domaine_));
        if (id_client.empty()) throw std::runtime_error("le client ne compose pas");
        const auto sonne = poste.vue([](const Valeur& v) { return v.at("sens") == "entrant" && v.at("phase") == "sonne"; });
        if (!sonne) throw std::runtime_error(compte + " ne sonne pas");
        EXPECT_EQ(sonne->at("viaStandard"), true);
        const std::string id = sonne->at("id");
        EXPECT_EQ(poste.commande("decrocher", {{"id", id}}), NUL);
        EXPECT_TRUE(poste.vue(id, "en_cours"));
        EXPECT_FALSE(client.evenement("CALL_ESTABLISHED", id_client).is_null());
        return {id, id_client};
    }

    // The address the directory gives the station named `nom`, as the page offers it, once the
    // directory read after the registration is in.
    static std::string adresse_poste(Poste& poste, const std::string& nom) {
        std::string adresse;
        moteur::essai::attendre_que([&] {
            adresse = poste.banc.lire([&](const auto& e) {
                for (const auto& d : vues_annuaire::destinataires_standard(e))
                    if (d.nom == nom) return d.numero;
                return std::string();
            });
            return !adresse.empty();
        });
        return adresse;
    }

    static std::string id_moteur(Poste& poste, const std::string& id) {
        return poste.banc.lire([&](const auto& e) {
            for (const auto& a : e.appels)
                if (a.id == id) return a.idMoteur.value_or("");
            return std::string();
        });
    }

    std::optional<faux::Standard> standard_;
};

// Parked on place 4 through the switchboard, which then holds the client on that place (its
// phone now calls the place); the station takes the call back from the place, named.
TEST_F(AppelsStandardReels, ParqueSurUnePlaceEtRepris) {
    Poste poste(domaine_, "p-201");
    const auto client = correspondant("202"), place = correspondant("parc-4");
    const auto [id, id_client] = repondre(poste, *client, "p-201");

    const auto parque = poste.commande("parquer", {{"id", id}, {"place", 4}});
    ASSERT_TRUE(parque.first) << parque.second;
    EXPECT_EQ(json::parse(parque.second)["statut"], 200);
    ASSERT_TRUE(client->commande("hangup", id_client).ok);
    EXPECT_TRUE(poste.vue(id, "termine"));
    const auto id_attente = faux::id_de_numerotation(client->commande("dial", "sip:parc-4@" + domaine_));
    const auto attente = place->evenement("CALL_INCOMING");
    ASSERT_TRUE(place->commande("accept", attente.value("id", "")).ok);

    // The place shows taken in the office's presence the station reads again.
    EXPECT_EQ(poste.commande("relire_presence", json::object()), NUL);
    const auto vue = json::parse(poste.commande("messagerie", json::object()).second);
    ASSERT_EQ(vue["presence"]["places"].size(), 1u) << vue.dump();
    EXPECT_EQ(vue["presence"]["places"][0]["place"], 4);

    // Taken back: the station calls the place on the switchboard's host, and the call is named.
    const auto repris = poste.commande("reprendre_place", {{"place", 4}, {"etablissement", nullptr}, {"nom", " Mme Hoarau "}});
    ASSERT_TRUE(repris.first) << repris.second;
    const std::string id_repris = json::parse(repris.second);
    const auto appel_place = place->evenement([](const json& e) {
        return e.value("type", "") == "CALL_INCOMING" && e.value("peeruri", "").find("sip:p-201@") != std::string::npos;
    });
    ASSERT_FALSE(appel_place.is_null());
    EXPECT_NE(appel_place.value("accountaor", "").find("sip:parc-4@"), std::string::npos) << appel_place.dump();
    ASSERT_TRUE(place->commande("accept", appel_place.value("id", "")).ok);
    const auto en_cours = poste.vue(id_repris, "en_cours");
    ASSERT_TRUE(en_cours);
    EXPECT_EQ(en_cours->at("nom"), "Mme Hoarau");
    EXPECT_EQ(en_cours->at("sens"), "sortant");
    EXPECT_EQ(poste.commande("raccrocher", {{"id", id_repris}}), NUL);
    EXPECT_TRUE(poste.vue(id_repris, "termine"));
    ASSERT_TRUE(client->commande("hangup", id_attente).ok);
}

// A third party added to the conference through the switchboard's API, then removed: with one
// call the switchboard knows which; with two, the engine's id of the call is named.
TEST_F(AppelsStandardReels, ConferenceParLeStandard) {
    Poste poste(domaine_, "p-201");
    const auto bob = correspondant("202"), carole = correspondant("203");
    const auto [premier, id_bob] = repondre(poste, *bob, "p-201");
    const auto ajout = poste.commande("conference_ajouter", {{"id", premier}, {"cible", "06 12 34 56 78"}});
    ASSERT_TRUE(ajout.first) << ajout.second;
    EXPECT_EQ(lire("conference"), (JsonStandard{{"cible", "0612345678"}}));
    EXPECT_EQ(poste.commande("conference_annuler", json::object()).first, true);
    EXPECT_TRUE(lire("conference").is_null());

    const auto [second, id_carole] = repondre(poste, *carole, "p-201");
    EXPECT_TRUE(poste.vue(premier, "attente"));
    ASSERT_TRUE(poste.commande("conference_ajouter", {{"id", second}, {"cible", "204"}}).first);
    const auto conference = lire("conference");
    EXPECT_EQ(conference["cible"], "204");
    EXPECT_EQ(conference["appel"], id_moteur(poste, second));
    EXPECT_FALSE(conference["appel"].get<std::string>().empty());
    const auto retrait = poste.commande("conference_annuler", json::object());
    EXPECT_EQ(json::parse(retrait.second)["statut"], 200);
    EXPECT_TRUE(lire("conference").is_null());
    // The calls themselves are untouched.
    EXPECT_EQ(poste.commande("raccrocher", {{"id", second}}), NUL);
    EXPECT_FALSE(carole->evenement("CALL_CLOSED", id_carole).is_null());
    EXPECT_EQ(poste.commande("raccrocher", {{"id", premier}}), NUL);
    EXPECT_FALSE(bob->evenement("CALL_CLOSED", id_bob).is_null());
}

// A blind transfer to another station with a note: the note reaches the switchboard before the
// transfer, and the receiving station shows it on the call while it rings.
TEST_F(AppelsStandardReels, TransfertAveugleAvecNoteVueQuandCaSonne) {
    Poste accueil(domaine_, "p-201"), box(domaine_, "p-202");
    const auto client = correspondant("202");
    const auto [id, id_client] = repondre(accueil, *client, "p-201");
    const auto cible = adresse_poste(accueil, "Box 2");
    ASSERT_FALSE(cible.empty());
    donnee("sonnerie_retenue", true);

    EXPECT_EQ(accueil.commande("transfert_aveugle", {{"id", id}, {"cible", cible}, {"note", " Dossier Hoarau \r\n à rappeler "}}),
              NUL);
    const auto notes = lire("notes");
    ASSERT_EQ(notes.size(), 1u) << notes.dump();
    EXPECT_EQ(notes[0]["cible"], "p-202");
    EXPECT_EQ(notes[0]["note"], "Dossier Hoarau\nà rappeler");

    // The client's phone follows the transfer to Box 2, which rings; the switchboard gives the
    // note of that call to the station's query.
    const auto sonne = box.vue([](const Valeur& v) { return v.at("sens") == "entrant" && v.at("phase") == "sonne"; });
    ASSERT_TRUE(sonne);
    const std::string id_box = sonne->at("id");
    donnee("note_sonnerie", {{"appel", id_moteur(box, id_box)}, {"texte", notes[0]["note"]}, {"de", "p-201"},
                             {"libelleDe", "Accueil"}});
    const auto avec_note = box.vue([&](const Valeur& v) {
        return v.at("id") == id_box && v.at("phase") == "sonne" && v.contains("noteTransfert") && !v.at("noteTransfert").is_null();
    });
    ASSERT_TRUE(avec_note);
    EXPECT_EQ(avec_note->at("noteTransfert").at("texte"), "Dossier Hoarau\nà rappeler");
    EXPECT_EQ(avec_note->at("noteTransfert").at("de"), "Accueil");

    // Answered there, the transfer is done.
    EXPECT_EQ(box.commande("decrocher", {{"id", id_box}}), NUL);
    EXPECT_TRUE(box.vue(id_box, "en_cours"));
    EXPECT_TRUE(accueil.vue(id, "termine"));
    EXPECT_EQ(box.commande("raccrocher", {{"id", id_box}}), NUL);
    EXPECT_TRUE(box.vue(id_box, "termine"));
}

// An attended transfer with a note: the colleague's station is called and answers, and the note
// goes to the switchboard when the transfer completes, not before.
TEST_F(AppelsStandardReels, TransfertAssisteEnvoieSaNoteEnFinissant) {
    Poste accueil(domaine_, "p-201");
    const auto client = correspondant("202"), box = correspondant("p-202");
    const auto [id, id_client] = repondre(accueil, *client, "p-201");
    const auto cible = adresse_poste(accueil, "Box 2");
    ASSERT_FALSE(cible.empty());

    EXPECT_EQ(accueil.commande("transfert_assiste_debut", {{"id", id}, {"cible", cible}, {"note", "Pour vous"}}),
              (Reponse{true, json(id).dump()}));
    const auto consulte = box->evenement("CALL_INCOMING");
    ASSERT_FALSE(consulte.is_null());
    ASSERT_TRUE(box->commande("accept", consulte.value("id", "")).ok);
    ASSERT_TRUE(accueil.vue([&](const Valeur& v) { return v.at("lieA") == id && v.at("phase") == "en_cours"; }));
    EXPECT_TRUE(lire("notes").is_null());

    ASSERT_EQ(accueil.commande("transfert_assiste_finir", {{"id", id}}), NUL);
    EXPECT_EQ(lire("notes"), (JsonStandard::array({{{"cible", "p-202"}, {"idClient", lire("notes")[0]["idClient"]},
                                                    {"note", "Pour vous"}}})));
    // The client is handed over to the colleague's station.
    const auto transfere = box->evenement([](const json& e) {
        return e.value("type", "") == "CALL_INCOMING" && e.value("peeruri", "").find("sip:202@") != std::string::npos;
    });
    ASSERT_FALSE(transfere.is_null());
    ASSERT_TRUE(box->commande("accept", transfere.value("id", "")).ok);
    EXPECT_TRUE(accueil.vue(id, "termine"));
    ASSERT_TRUE(box->commande("hangup", transfere.value("id", "")).ok);
}

// A ringing call is identified with the office's key while it rings: the client's name reaches the
// page and the history, and the card opens from the page.
TEST_F(AppelsReels, IdentifieChezVelmorandPendantQuIlSonne) {
    faux::Standard cabinet(QR_VELMORAND_FAUX);
    const auto avant = standard::client_standard::configuration_standard();
    standard::client_standard::definir_configuration_standard({avant.adresse_appairage, cabinet.fichier_ac()});
    struct Remise {
        standard::client_standard::ConfigurationStandard avant;
        ~Remise() { standard::client_standard::definir_configuration_standard(avant); }
    } remise{avant};
    Poste poste(domaine_);
    cabinet.commander({{"commande", "cle_api"}, {"cle", "vk_essai"}});
    cabinet.commander({{"commande", "identification"}, {"numero", "202"},
                       {"corps", {{"trouve", true}, {"client", {{"prenom", "Léa"}, {"nom", "Payet"}, {"url", "/clients/7"}}}}}});
    poste.banc.lire([&](auto& e) {
        e.reglages.adresseIdentification = cabinet.origine();
        e.reglages.indicatif = "+262";
        return 0;
    });
    ASSERT_EQ(poste.commande("enregistrer_cle_identification", {{"cle", "vk_essai"}}), NUL);

    const auto bob = correspondant("202");
    const auto avant_sonnerie = poste.suivis;
    const auto [id, id_bob] = sonner(poste, *bob, "202");
    poste.suivis = avant_sonnerie;  // the lookup may answer before the call is first shown ringing
    const auto identifie = poste.vue([&](const Valeur& v) {
        return v.at("id") == id && v.at("identification") == "trouve" && v.at("phase") == "sonne";
    });
    ASSERT_TRUE(identifie);
    EXPECT_EQ(identifie->at("nom"), "Léa Payet");
    EXPECT_EQ(identifie->at("client").at("url"), cabinet.origine() + "/clients/7");
    EXPECT_EQ(poste.commande("ouvrir_fiche_appelant", {{"id", id}}), NUL);
    EXPECT_EQ(poste.banc.pont->adresses_ouvertes(), (std::vector<std::string>{cabinet.origine() + "/clients/7"}));

    EXPECT_EQ(poste.commande("decrocher", {{"id", id}}), NUL);
    EXPECT_TRUE(poste.vue(id, "en_cours"));
    EXPECT_EQ(poste.commande("raccrocher", {{"id", id}}), NUL);
    const auto lignes = poste.historique(1);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].nom, "Léa Payet");
}

// A three-way call as the callers hear it: the program (its own 440 Hz) and two peers, each
// sending its own tone and recording what it receives. Joined, each peer hears the program and
// the other peer; once the conference ends, by a hang-up or by the user leaving it, the peer
// still on the line hears the program alone.
// The first call was held when the second was answered and is resumed by the conference: the
// engine drops a held call's receiving filters, and they must be back for it to be heard (and
// for its peer's recording, which is how each peer's hearing is read here).
TEST_F(AppelsReels, ConferenceChacunEntendLesDeuxAutres) {
    constexpr double POSTE = 440;
    const double tonalites[2] = {700, 1100};
    // Only what a peer received since the step began counts.
    std::map<std::filesystem::path, std::uintmax_t> marques;
    const auto marquer = [&](const std::filesystem::path& fichier) {
        std::error_code e;
        const auto taille = std::filesystem::file_size(fichier, e);
        marques[fichier] = e ? 0 : taille;
    };
    const auto force = [&](const std::filesystem::path& fichier, double hz) {
        const auto f = faux::forces_recentes(fichier, {hz}, 0.2, marques[fichier]);
        return f ? f->front() : -1.0;
    };
    // Heard: about half of full scale, as sent; not heard: nothing above the codec's noise.
    const auto entend = [&](const std::filesystem::path& fichier, double hz) { return force(fichier, hz) > 0.1; };
    const auto n_entend_pas = [&](const std::filesystem::path& fichier, double hz) {
        const auto f = force(fichier, hz);
        return f >= 0 && f < 0.02;
    };
    for (const std::string fin : {"raccrocher", "quitter_conference"}) {
        SCOPED_TRACE(fin);
        Poste poste(domaine_);
        std::unique_ptr<Correspondant> pairs[2];
        std::string ids[2], ids_pairs[2];
        std::filesystem::path recu[2];   // what each peer receives
        const auto suivre = [&](int i, std::chrono::milliseconds delai) { recu[i] = pairs[i]->dernier_recu(recu[i], delai); };
        for (int i = 0; i < 2; ++i) {
            const std::string numero = i == 0 ? "202" : "203";
            pairs[i] = std::make_unique<Correspondant>(true, static_cast<int>(tonalites[i]));
            pairs[i]->inscrire(numero, domaine_);
            std::tie(ids[i], ids_pairs[i]) = sonner(poste, *pairs[i], numero);
            ASSERT_EQ(poste.commande("decrocher", {{"id", ids[i]}}), NUL);
            ASSERT_TRUE(poste.vue(ids[i], "en_cours"));
            suivre(i, Correspondant::DELAI);
            ASSERT_FALSE(recu[i].empty());
        }

        for (const auto& f : recu) marquer(f);
        ASSERT_EQ(poste.commande("conference", {{"id", ids[0]}}), NUL);
        for (const auto& id : ids)
            EXPECT_TRUE(poste.vue([&](const Valeur& v) { return v.at("id") == id && v.at("conference") == true; })) << id;
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(moteur::essai::attendre_que([&] {
                suivre(i, std::chrono::milliseconds(1));
                return entend(recu[i], POSTE) && entend(recu[i], tonalites[1 - i]);
            })) << i << " entend " << force(recu[i], POSTE) << " et " << force(recu[i], tonalites[1 - i]) << " dans " << recu[i] << " depuis " << marques[recu[i]];

        // The program hangs up the second peer, or the user leaves (the second peer's line is
        // hung up and the first one handed to it): the first hears the program alone.
        ASSERT_EQ(poste.commande(fin, {{"id", fin == "raccrocher" ? ids[1] : ids[0]}}), NUL);
        EXPECT_FALSE(pairs[1]->evenement("CALL_CLOSED", ids_pairs[1]).is_null());
        marquer(recu[0]);
        EXPECT_TRUE(moteur::essai::attendre_que([&] {
            suivre(0, std::chrono::milliseconds(1));
            return entend(recu[0], POSTE) && n_entend_pas(recu[0], tonalites[1]);
        })) << force(recu[0], POSTE) << " et " << force(recu[0], tonalites[1]);
    }
}

}  // namespace
}  // namespace quorlin::coeur::essai
