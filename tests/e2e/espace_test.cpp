// Two accounts' installations conversing through the fake relay over HTTPS: messages both ways,
// the long poll, search, membership, call keys, a restart, and the relay's failures as the user
// reads them.

#include "banc.hpp"

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/charge.hpp"
#include "chiffrement_perso/conversations.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "e2e/appels.hpp"
#include "e2e/membres.hpp"
#include "e2e/messages.hpp"
#include "e2e/synchronisation.hpp"
#include "faux/attente.hpp"
#include "faux/erreur_standard.hpp"
#include "commun/journaliseur.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <optional>

namespace quorlin::e2e::essais {
namespace {

using commun::json::Valeur;
using Json = nlohmann::json;

class EspacePersonnel : public BancRelais {
protected:
    Installation alice, bob;
    std::string id_alice, id_bob;

    void SetUp() override {
        BancRelais::SetUp();
        id_alice = ouvrir_pret(alice, "alice");
        id_bob = ouvrir_pret(bob, "bob");
    }

    Valeur passe(Installation& i, std::uint8_t attendre = 0) {
        auto p = synchronisation::synchroniser_appareil(*i.etat, attendre);
        EXPECT_TRUE(p.ok()) << (p ? "" : p.erreur());
        return p ? *p : Valeur();
    }
    // The events of passes until one answers "ok".
    Valeur jusqu_a_ok(Installation& i) {
        Valeur tous = Valeur::array();
        for (int n = 0; n < 5; ++n) {
            Valeur p = passe(i);
            for (auto& e : p["nouveaux"]) tous.push_back(e);
            if (p["etat"] != "suite") break;
        }
        return tous;
    }
    static std::vector<std::string> contenus(const Valeur& historique) {
        std::vector<std::string> sortie;
        for (const auto& m : historique) sortie.push_back(m.at("contenu"));
        return sortie;
    }
    static std::vector<std::string> types(const Valeur& evenements) {
        std::vector<std::string> sortie;
        for (const auto& e : evenements) sortie.push_back(e.at("type"));
        return sortie;
    }
    // `i` catches up: these events, this history, at the relay's epoch.
    void rattrape(Installation& i, const std::vector<std::string>& evenements, const std::vector<std::string>& fil) {
        const Valeur vu = jusqu_a_ok(i);
        EXPECT_EQ(types(vu), evenements) << vu.dump();
        EXPECT_EQ(contenus(*messages::e2e_historique(*i.etat, "conv")), fil);
        std::lock_guard verrou(i.etat->verrou_etat);
        EXPECT_EQ(perso::conversations::lire_epoque_groupe(i.etat->espace->contexte.client, "conv").valeur_ou(0),
                  relais.epoque("conv"));
    }
    // Alice's conversation with Bob and Carole, and a second device of Bob's, b2, not yet in it.
    void a_trois_et_tablette(Installation& carole, Installation& b2) {
        ouvrir_pret(carole, "carole");
        ASSERT_TRUE(membres::e2e_creer(*alice.etat, "conv", {"bob", "carole"}).ok());
        jusqu_a_ok(bob);
        jusqu_a_ok(carole);
        ASSERT_NO_FATAL_FAILURE(lier(b2, bob, "bob", "app_b2"));
    }
    // Alice's conversation with Bob and Carole, from which Alice then removes Bob.
    void a_trois_puis_bob_retire(Installation& carole) {
        ouvrir_pret(carole, "carole");
        ASSERT_TRUE(membres::e2e_creer(*alice.etat, "conv", {"bob", "carole"}).ok());
        jusqu_a_ok(bob);
        jusqu_a_ok(carole);
        ASSERT_TRUE(membres::e2e_retirer(*alice.etat, "conv", "bob").ok());
    }
    void conversation_a_deux() {
        ASSERT_TRUE(membres::e2e_creer(*alice.etat, "conv", {"bob"}).ok());
        const Valeur e = jusqu_a_ok(bob);
        ASSERT_EQ(types(e), std::vector<std::string>{"rejoint"});
        EXPECT_EQ(e[0].at("conversation_id"), "conv");
    }
};

TEST_F(EspacePersonnel, MessagesDansLesDeuxSensEtRecherche) {
    conversation_a_deux();
    auto envoye = messages::e2e_envoyer(*alice.etat, "conv", "Bonjour Bob, l'été arrive", false);
    ASSERT_TRUE(envoye.ok()) << envoye.erreur();
    EXPECT_TRUE(envoye->starts_with("e2e_"));
    const Valeur recu = passe(bob);
    ASSERT_EQ(types(recu["nouveaux"]), std::vector<std::string>{"message"});
    const Valeur& m = recu["nouveaux"][0]["message"];
    EXPECT_EQ(m.at("idClient"), *envoye);
    EXPECT_EQ(m.at("compteId"), "alice");
    EXPECT_EQ(m.at("appareilId"), id_alice);
    EXPECT_FALSE(m.at("preuve").is_null());
    EXPECT_EQ(recu["nouveaux"][0].size(), 2u);

    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv", "Salut Alice", false).ok());
    ASSERT_EQ(types(passe(alice)["nouveaux"]), std::vector<std::string>{"message"});
    const std::vector<std::string> fil = {"Bonjour Bob, l'été arrive", "Salut Alice"};
    EXPECT_EQ(contenus(*messages::e2e_historique(*alice.etat, "conv")), fil);
    EXPECT_EQ(contenus(*messages::e2e_historique(*bob.etat, "conv")), fil);
    const auto sent = messages::e2e_historique(*alice.etat, "conv")->at(0);
    EXPECT_TRUE(sent.at("preuve").is_null());

    // Capitals and accents on either side.
    EXPECT_EQ(contenus(*messages::e2e_chercher(*bob.etat, "L'ÉTÉ")), std::vector<std::string>{fil[0]});
    EXPECT_EQ(contenus(*messages::e2e_chercher(*bob.etat, "")), fil);
    EXPECT_TRUE(messages::e2e_chercher(*bob.etat, "hiver")->empty());
    EXPECT_EQ(relais.refus(), std::vector<std::string>{});
}

TEST_F(EspacePersonnel, LaLongueAttenteRendLeMessageQuiArrive) {
    conversation_a_deux();
    auto attente = std::async(std::launch::async, [&] { return synchronisation::synchroniser_appareil(*bob.etat, 20); });
    // The relay holds the pass until it has something for Bob's device.
    ASSERT_TRUE(serveur.attendre_requetes(serveur.requetes().size() + 1, quorlin::essais::ATTENTE_MAX));
    // The space is free while the pass waits: Alice's and Bob's own commands go on.
    EXPECT_TRUE(messages::e2e_historique(*bob.etat, "conv").ok());
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "tu es là ?", false).ok());
    auto passe_finie = attente.get();
    ASSERT_TRUE(passe_finie.ok()) << passe_finie.erreur();
    ASSERT_EQ(types(passe_finie->at("nouveaux")), std::vector<std::string>{"message"});
    EXPECT_EQ(passe_finie->at("etat"), "ok");
    EXPECT_TRUE(passe_finie->at("reessayerDans").is_null());
}

TEST_F(EspacePersonnel, RedemarrageSansPerteNiDoublon) {
    conversation_a_deux();
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "un", false).ok());
    passe(bob);
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "deux", false).ok());
    bob.redemarrer();
    alice.redemarrer();
    EXPECT_EQ(contenus(*messages::e2e_historique(*bob.etat, "conv")), std::vector<std::string>{"un"});
    EXPECT_EQ(types(jusqu_a_ok(bob)), std::vector<std::string>{"message"});
    EXPECT_TRUE(passe(bob)["nouveaux"].empty());
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "trois", false).ok());
    EXPECT_EQ(types(jusqu_a_ok(bob)), std::vector<std::string>{"message"});
    EXPECT_EQ(contenus(*messages::e2e_historique(*bob.etat, "conv")), (std::vector<std::string>{"un", "deux", "trois"}));
}

// An installation's vault whose writes of `cle-e2e` can be held or refused, once each: a held
// write waits until `liberer` holds (at most the tests' bound), noting whether it came to hold.
class CoffreRetenu final : public coffre::coffre::Coffre {
public:
    explicit CoffreRetenu(std::shared_ptr<coffre::coffre::Coffre> dessous) : dessous_(std::move(dessous)) {}
    commun::Resultat<std::optional<std::string>> lire(std::string_view nom) override { return dessous_->lire(nom); }
    commun::Resultat<void> ecrire(std::string_view nom, std::string_view valeur) override {
        if (nom == entrees::CLE_E2E && retenir.exchange(false)) libere = quorlin::essais::attendre_que(liberer);
        if (nom == entrees::CLE_E2E && refuser.exchange(false)) return commun::erreur(std::string(REFUS));
        return dessous_->ecrire(nom, valeur);
    }
    commun::Resultat<void> effacer(std::string_view nom) override { return dessous_->effacer(nom); }

    static constexpr std::string_view REFUS = "Trousseau indisponible.";
    std::function<bool()> liberer;
    std::atomic<bool> retenir{false}, refuser{false}, libere{false};

private:
    std::shared_ptr<coffre::coffre::Coffre> dessous_;
};

// Bob catching up with more than a page of the relay (200 messages), his vault wrapped.
class RattrapageE2e : public EspacePersonnel {
protected:
    std::vector<std::string> envoyes;
    std::shared_ptr<CoffreRetenu> coffre_bob;

    void SetUp() override {
        EspacePersonnel::SetUp();
        conversation_a_deux();
        // Alice's own saves are not what is looked at here.
        auto& contexte = alice.etat->espace->contexte;
        const auto sauvegarde = std::exchange(contexte.sauvegarde, nullptr);
        for (int n = 0; n < 201; ++n) {
            envoyes.push_back("message " + std::to_string(n));
            ASSERT_TRUE(perso::appareil::envoyer_charge(contexte, "conv", "texte", envoyes.back(), {}).ok());
        }
        contexte.sauvegarde = sauvegarde;
        coffre_bob = std::make_shared<CoffreRetenu>(bob.coffre);
        bob.etat = std::make_unique<etat::EtatE2e>(bob.dossier / "e2e", coffre_bob);
    }
    // The pages of the conversation's messages the relay was asked for.
    std::size_t pages_demandees() const {
        const auto r = serveur.requetes();
        return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [](const faux::RequeteRecue& q) {
            return q.methode == "GET" && q.chemin.ends_with("/conversations/conv/messages");
        }));
    }
    // Bob's history as he reads it after a restart.
    std::vector<std::string> historique_sur_disque() {
        bob.redemarrer();
        auto h = messages::e2e_historique(*bob.etat, "conv");
        EXPECT_TRUE(h.ok()) << (h ? "" : h.erreur());
        return h ? contenus(*h) : std::vector<std::string>{};
    }
};

// A page's save is still being written while the next page is fetched and applied; the catch-up
// ends with everything on disk.
TEST_F(RattrapageE2e, LaPageSEnregistrePendantQueLaSuivanteArrive) {
    // The first page's save goes on once the relay is asked for the second page.
    const std::size_t avant = pages_demandees();
    coffre_bob->liberer = [&] { return pages_demandees() >= avant + 2; };
    coffre_bob->retenir = true;
    auto fait = synchronisation::e2e_synchroniser(*bob.etat);
    ASSERT_TRUE(fait.ok()) << fait.erreur();
    EXPECT_EQ(types(*fait), std::vector<std::string>(201, "message"));
    EXPECT_TRUE(coffre_bob->libere);
    EXPECT_EQ(historique_sur_disque(), envoyes);
}

// A page's save that fails stops the catch-up with its reason; what is on disk then is the start
// of what was sent, in order, and the next catch-up ends with every message once.
TEST_F(RattrapageE2e, UneSauvegardeDePageEchoueeArreteSansRienPerdre) {
    coffre_bob->refuser = true;
    auto fait = synchronisation::e2e_synchroniser(*bob.etat);
    ASSERT_FALSE(fait.ok());
    EXPECT_EQ(fait.erreur(), CoffreRetenu::REFUS);
    const auto apres_echec = historique_sur_disque();
    ASSERT_LE(apres_echec.size(), envoyes.size());
    EXPECT_TRUE(std::equal(apres_echec.begin(), apres_echec.end(), envoyes.begin()));
    ASSERT_TRUE(synchronisation::e2e_synchroniser(*bob.etat).ok());
    EXPECT_EQ(historique_sur_disque(), envoyes);
}

TEST_F(EspacePersonnel, MembreRetireNeLitPlusRienEtClesDAppel) {
    conversation_a_deux();
    const std::string appel = "0123456789abcdef0123456789ABCDEF";
    const auto cle_alice = appels::e2e_cle_appel(*alice.etat, "conv", appel);
    ASSERT_TRUE(cle_alice.ok()) << cle_alice.erreur();
    EXPECT_EQ(cle_alice->size(), 43u);
    EXPECT_EQ(appels::e2e_cle_appel(*bob.etat, "conv", appel).valeur(), *cle_alice);
    EXPECT_NE(appels::e2e_cle_appel(*bob.etat, "conv", "autre").valeur(), *cle_alice);

    // A third account joins: a new epoch, a new key for the same call on every member.
    Installation carole;
    ouvrir_pret(carole, "carole");
    ASSERT_TRUE(membres::e2e_ajouter(*alice.etat, "conv", {"carole"}).ok());
    jusqu_a_ok(carole);
    const Valeur vu_par_bob = jusqu_a_ok(bob);
    ASSERT_EQ(types(vu_par_bob), std::vector<std::string>{"membres"});
    EXPECT_EQ(vu_par_bob[0].at("ajoutes"), Valeur::array({"carole/" + carole.etat->espace->contexte.client.appareilId}));
    const auto nouvelle = appels::e2e_cle_appel_synchronisee(*bob.etat, "conv", appel, std::nullopt);
    ASSERT_TRUE(nouvelle.ok()) << nouvelle.erreur();
    EXPECT_NE(nouvelle->at("cle"), *cle_alice);
    EXPECT_EQ(nouvelle->at("epoque"), 2);
    EXPECT_EQ(appels::e2e_cle_appel(*carole.etat, "conv", appel).valeur(), nouvelle->at("cle"));
    EXPECT_EQ(appels::e2e_cle_appel_synchronisee(*carole.etat, "conv", appel, 1)->at("epoque"), 2);
    EXPECT_EQ(appels::e2e_cle_appel_synchronisee(*carole.etat, "conv", appel, 3).erreur(), appels::CONNEXION_IMPOSSIBLE);
    for (const char* mauvais : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                                "g123456789abcdef0123456789abcdef"})
        EXPECT_EQ(appels::e2e_cle_appel_synchronisee(*carole.etat, "conv", mauvais, std::nullopt).erreur(),
                  appels::CONNEXION_IMPOSSIBLE);

    // Bob is removed: he is told, then reads nothing new.
    EXPECT_EQ(membres::e2e_retirer(*alice.etat, "conv", "dave").erreur(), "aucun changement en attente");
    ASSERT_TRUE(membres::e2e_retirer(*alice.etat, "conv", "bob").ok());
    const Valeur retrait = jusqu_a_ok(bob);
    ASSERT_EQ(types(retrait), std::vector<std::string>{"membres"});
    EXPECT_EQ(retrait[0].at("moi_retire"), true);
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "sans Bob", false).ok());
    EXPECT_TRUE(jusqu_a_ok(bob).empty());
    EXPECT_EQ(types(jusqu_a_ok(carole)), (std::vector<std::string>{"membres", "message"}));
    EXPECT_EQ(contenus(*messages::e2e_historique(*bob.etat, "conv")), std::vector<std::string>{});
    EXPECT_EQ(appels::e2e_cle_appel(*bob.etat, "conv", appel).erreur(), "cet appareil ne fait plus partie de la conversation");
}

TEST_F(EspacePersonnel, SecondAppareilDuCompteAjouteAuxConversations) {
    conversation_a_deux();
    // A second device of Alice's account, attested with her master key as the device layer does.
    Installation tablette;
    ASSERT_NO_FATAL_FAILURE(lier(tablette, alice, "alice", "app_tablette"));
    EXPECT_EQ(membres::e2e_completer_groupes(*alice.etat).valeur(), 1u);
    EXPECT_EQ(types(jusqu_a_ok(tablette)), std::vector<std::string>{"rejoint"});
    // Bob sees the new device arrive.
    const Valeur arrivee = jusqu_a_ok(bob);
    ASSERT_EQ(types(arrivee), std::vector<std::string>{"membres"});
    EXPECT_EQ(arrivee[0].at("ajoutes"), Valeur::array({"alice/app_tablette"}));
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv", "pour vous deux", false).ok());
    EXPECT_EQ(types(jusqu_a_ok(tablette)), std::vector<std::string>{"message"});
    EXPECT_EQ(types(jusqu_a_ok(alice)), std::vector<std::string>{"message"});
}

TEST_F(EspacePersonnel, EchecsDuRelaisEnFrancais) {
    conversation_a_deux();
    struct Cas {
        int statut;
        Json corps;
        std::string texte;
    } cas[] = {
        {401, {{"erreur", "session"}}, "Session expirée : reconnectez-vous."},
        {404, {{"erreur", "conversation"}}, "Conversation introuvable."},
        {403, {{"erreur", "membre"}}, "Refusé par le service (403 membre)."},
        {500, nullptr, "Refusé par le service (500 )."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.statut);
        relais.intercepter([&](const faux::RelaisE2e::Requete& q) -> std::optional<faux::RelaisE2e::Reponse> {
            if (q.methode == "POST" && q.chemin == "/conversations/conv/messages")
                return faux::RelaisE2e::Reponse{c.statut, c.corps};
            return std::nullopt;
        });
        EXPECT_EQ(messages::e2e_envoyer(*alice.etat, "conv", "x", false).erreur(), c.texte);
    }
    relais.intercepter(nullptr);
    // Synchronisation's own statuses.
    struct CasSync {
        int statut;
        Json corps;
        std::string attendu;
    } sync[] = {
        {404, nullptr, "Cet appareil n'est plus reconnu par le service : rouvrez l'espace Personnel."},
        {409, {{"motif", "remplacee"}}, "Refusé par le service (409 )."},
        {409, {{"motif", "REMPLACEE"}}, "remplacee"},
        {429, {{"reessayerDans", 900}}, "limite 300"},
        {429, {{"reessayerDans", 0}}, "limite 1"},
        {429, nullptr, "limite 5"},
    };
    for (const auto& c : sync) {
        SCOPED_TRACE(c.attendu);
        relais.intercepter([&](const faux::RelaisE2e::Requete& q) -> std::optional<faux::RelaisE2e::Reponse> {
            if (q.chemin == "/sync") return faux::RelaisE2e::Reponse{c.statut, c.corps};
            return std::nullopt;
        });
        auto p = synchronisation::synchroniser_appareil(*bob.etat, 0);
        if (!p) {
            EXPECT_EQ(p.erreur(), c.attendu);
            continue;
        }
        std::string vu = p->at("etat");
        if (!p->at("reessayerDans").is_null()) vu += " " + std::to_string(p->at("reessayerDans").get<int>());
        EXPECT_EQ(vu, c.attendu);
    }
    relais.intercepter(nullptr);
    // No reply at all.
    serveur_.reset();
    EXPECT_EQ(messages::e2e_envoyer(*alice.etat, "conv", "x", false).erreur(), "Service injoignable. Réessayez dans un instant.");
    EXPECT_EQ(synchronisation::synchroniser_appareil(*bob.etat, 0).erreur(), "Service injoignable. Réessayez dans un instant.");
}

// Bob's owner removes his device; Alice's long pass publishes its removal and the connection is
// cut before the relay takes it. Nothing is encrypted for Bob's device while the removal waits:
// a send meanwhile fails, and the next pass, or the send itself once the relay answers, publishes
// the removal again.
TEST_F(EspacePersonnel, RetraitSansReponseRepris) {
    conversation_a_deux();
    relais.revoquer("bob", id_bob);
    relais.couper([](const faux::RelaisE2e::Requete& q) {
        return q.chemin == "/conversations/conv/commits" ? faux::RelaisE2e::Coupure::Avant
                                                          : faux::RelaisE2e::Coupure::Aucune;
    });
    for (int n = 0; n < 3; ++n) passe(alice);
    EXPECT_EQ(relais.epoque("conv"), 1u);
    const auto messages_avant = relais.messages("conv").size();
    const auto envoi = messages::e2e_envoyer(*alice.etat, "conv", "pas pour Bob", false);
    ASSERT_FALSE(envoi.ok()) << "envoyé à l'appareil révoqué";
    EXPECT_EQ(envoi.erreur(), "Service injoignable. Réessayez dans un instant.");
    EXPECT_EQ(relais.messages("conv").size(), messages_avant);

    relais.couper(nullptr);
    passe(alice);
    EXPECT_EQ(relais.epoque("conv"), 2u);
    EXPECT_EQ(relais.membres("conv"), std::set<std::string>{id_alice});
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "sans Bob", false).ok());
    EXPECT_EQ(relais.epoque("conv"), 2u);

    // The same from the send itself, once the directory holds Bob's device revoked too.
    Installation carole;
    ouvrir_pret(carole, "carole");
    ASSERT_TRUE(membres::e2e_ajouter(*alice.etat, "conv", {"bob", "carole"}).ok());
    jusqu_a_ok(carole);
    relais.revoquer("carole", carole.etat->espace->contexte.client.appareilId);
    relais.couper([](const faux::RelaisE2e::Requete& q) {
        return q.chemin == "/conversations/conv/commits" ? faux::RelaisE2e::Coupure::Avant
                                                          : faux::RelaisE2e::Coupure::Aucune;
    });
    passe(alice);
    relais.couper(nullptr);
    ASSERT_TRUE(membres::e2e_ajouter(*alice.etat, "conv", {"carole"}).ok());
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "seule", false).ok());
    EXPECT_EQ(relais.membres("conv"), std::set<std::string>{id_alice});
    EXPECT_EQ(contenus(*messages::e2e_historique(*carole.etat, "conv")), std::vector<std::string>{});
}

// The relay takes Alice's message and the answer is lost, or the program stops before it comes,
// or the message never reaches the relay: she is told the send failed, her history gets the
// message once the relay hands her own copy back, and sending the same text again never makes
// anybody read it twice.
TEST_F(EspacePersonnel, EnvoiSansReponseNiDoublon) {
    conversation_a_deux();
    // The first post is cut once the relay took it; a retry of the connection is cut before.
    const auto couper = [&](faux::RelaisE2e::Coupure premiere) {
        relais.couper([premiere, n = 0](const faux::RelaisE2e::Requete& q) mutable {
            if (q.methode != "POST" || q.chemin != "/conversations/conv/messages") return faux::RelaisE2e::Coupure::Aucune;
            return n++ == 0 ? premiere : faux::RelaisE2e::Coupure::Avant;
        });
    };
    const std::string injoignable = "Service injoignable. Réessayez dans un instant.";
    couper(faux::RelaisE2e::Coupure::Apres);
    EXPECT_EQ(messages::e2e_envoyer(*alice.etat, "conv", "un", false).erreur(), injoignable);
    relais.couper(nullptr);
    const Valeur vu = jusqu_a_ok(alice);
    ASSERT_EQ(types(vu), std::vector<std::string>{"message"});
    EXPECT_EQ(vu[0]["message"].at("contenu"), "un");
    EXPECT_TRUE(vu[0]["message"].at("preuve").is_null());

    couper(faux::RelaisE2e::Coupure::Apres);
    EXPECT_EQ(messages::e2e_envoyer(*alice.etat, "conv", "deux", false).erreur(), injoignable);
    relais.couper(nullptr);
    alice.redemarrer();
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "deux", false).ok());

    couper(faux::RelaisE2e::Coupure::Avant);
    EXPECT_EQ(messages::e2e_envoyer(*alice.etat, "conv", "trois", false).erreur(), injoignable);
    relais.couper(nullptr);
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "trois", false).ok());

    jusqu_a_ok(alice);
    jusqu_a_ok(bob);
    const std::vector<std::string> fil = {"un", "deux", "trois"};
    EXPECT_EQ(contenus(*messages::e2e_historique(*alice.etat, "conv")), fil);
    EXPECT_EQ(contenus(*messages::e2e_historique(*bob.etat, "conv")), fil);
    EXPECT_EQ(relais.refus(), std::vector<std::string>{});
}

// Bob commits on the conversation's epoch with one byte of the commit's tag flipped; the relay,
// which cannot read it, stores it. Nobody can move past it: each member finds the conversation
// blocked, with why, at its first sync or send that meets it, rather than failing every send.
TEST_F(EspacePersonnel, CommitIllisibleBloqueAuPremierContact) {
    Installation carole;
    ouvrir_pret(carole, "carole");
    ASSERT_TRUE(membres::e2e_creer(*alice.etat, "conv", {"bob", "carole"}).ok());
    jusqu_a_ok(bob);
    jusqu_a_ok(carole);
    ASSERT_NO_FATAL_FAILURE(publier_commit_illisible(bob, "conv"));
    commun::journaliseur::installer_journaliseur();
    std::optional<faux::ErreurStandardCapturee> journal(std::in_place);
    const Valeur vu = jusqu_a_ok(alice);
    const std::string lignes = journal->contenu();
    journal.reset();
    ASSERT_EQ(types(vu), std::vector<std::string>{"bloquee"});
    const std::string raison = vu[0].at("raison");
    EXPECT_TRUE(raison.starts_with("MLS : ")) << raison;
    // The program's journal says so too.
    EXPECT_NE(lignes.find("conversation conv bloquée au message"), std::string::npos) << lignes;
    EXPECT_NE(lignes.find(raison), std::string::npos) << lignes;
    // Carole meets it by a send, which answers why.
    EXPECT_TRUE(messages::e2e_envoyer(*carole.etat, "conv", "x", false).erreur().starts_with("MLS : "));
}

// The same commit met first by each of Alice's steps that fetch the conversation: whichever it
// is, her page hears once that the conversation is blocked, with the reason the journal gives
// once, and a send answers that reason rather than the bare refusal of a blocked group.
TEST_F(EspacePersonnel, BlocageSignaleUneFoisQuelQueSoitLeChemin) {
    Installation carole, dave;
    ouvrir_pret(carole, "carole");
    ouvrir_pret(dave, "dave");
    struct Issue {
        Valeur evenements = Valeur::array();  // what the step hands the page
        std::optional<std::string> erreur;
    };
    // The events a step hands the page, or its failure's text.
    const auto issue = [](const auto& r) {
        Issue i;
        if (!r) i.erreur = r.erreur();
        else if constexpr (requires { r->is_array(); }) i.evenements = *r;
        return i;
    };
    const std::pair<std::string, std::function<Issue(const std::string&)>> chemins[] = {
        {"envoi", [&](const std::string& c) { return issue(messages::e2e_envoyer(*alice.etat, c, "x", false)); }},
        {"synchronisation", [&](const std::string&) { return issue(synchronisation::e2e_synchroniser(*alice.etat)); }},
        {"longue", [&](const std::string&) { return Issue{jusqu_a_ok(alice), {}}; }},
        {"ajout", [&](const std::string& c) { return issue(membres::e2e_ajouter(*alice.etat, c, {"dave"})); }},
        {"retrait", [&](const std::string& c) { return issue(membres::e2e_retirer(*alice.etat, c, "carole")); }},
    };
    for (const auto& [nom, chemin] : chemins) {
        SCOPED_TRACE(nom);
        const std::string conv = "conv-" + nom;
        ASSERT_TRUE(membres::e2e_creer(*alice.etat, conv, {"bob", "carole"}).ok());
        jusqu_a_ok(bob);
        jusqu_a_ok(carole);
        jusqu_a_ok(alice);
        ASSERT_NO_FATAL_FAILURE(publier_commit_illisible(bob, conv));
        commun::journaliseur::installer_journaliseur();
        std::optional<faux::ErreurStandardCapturee> journal(std::in_place);
        const Issue premier = chemin(conv);
        const auto envoi = messages::e2e_envoyer(*alice.etat, conv, "encore", false);
        // What reaches the page afterwards: the long poll, a synchronisation, the long poll again.
        Valeur page = premier.evenements;
        for (auto& e : jusqu_a_ok(alice)) page.push_back(e);
        const auto synchro = synchronisation::e2e_synchroniser(*alice.etat);
        ASSERT_TRUE(synchro.ok()) << synchro.erreur();
        for (auto& e : *synchro) page.push_back(e);
        for (auto& e : jusqu_a_ok(alice)) page.push_back(e);
        const std::string lignes = journal->contenu();
        journal.reset();

        const std::string marque = "conversation " + conv + " bloquée au message ";
        const auto bloque = lignes.find(marque);
        ASSERT_NE(bloque, std::string::npos) << lignes;
        EXPECT_EQ(lignes.find(marque, bloque + 1), std::string::npos) << lignes;
        const auto debut = lignes.find(" : ", bloque + marque.size()) + 3;
        const std::string raison = lignes.substr(debut, lignes.find('\n', debut) - debut);
        EXPECT_TRUE(raison.starts_with("MLS : ")) << raison;

        std::vector<std::string> raisons;
        for (const auto& e : page)
            if (e.at("type") == "bloquee" && e.at("conversation_id") == conv) raisons.push_back(e.at("raison"));
        EXPECT_EQ(raisons, std::vector<std::string>{raison}) << page.dump();
        if (nom == "envoi") {
            EXPECT_EQ(premier.erreur, raison);
        }
        ASSERT_FALSE(envoi.ok());
        EXPECT_EQ(envoi.erreur(), raison);
    }
}

// A gateway in front of the relay answers 502, 503 or 504 once the relay stored Alice's commit (a
// front proxy that gave up waiting for the relay's answer): the commit stays pending, her next
// synchronisation merges it when the relay hands it back, and what she writes then reaches the
// group the commit made. A refusal the relay decides itself clears it: she stays in her epoch.
TEST_F(EspacePersonnel, CommitStockeDerriereUnePasserelle) {
    Installation carole, dave;
    ouvrir_pret(carole, "carole");
    ouvrir_pret(dave, "dave");
    const struct Cas {
        int statut;
        bool par_le_relais;  // the relay refuses, before storing anything
        bool ajout;          // Alice adds Dave, else removes Carole
    } cas[] = {{502, false, false}, {503, false, true}, {504, false, false}, {504, false, true}, {403, true, false}};
    int n = 0;
    for (const auto& c : cas) {
        SCOPED_TRACE(std::to_string(c.statut) + (c.ajout ? " ajout" : " retrait"));
        const std::string conv = "conv-" + std::to_string(n++);
        ASSERT_TRUE(membres::e2e_creer(*alice.etat, conv, {"bob", "carole"}).ok());
        jusqu_a_ok(bob);
        jusqu_a_ok(carole);
        jusqu_a_ok(alice);
        const auto commit = [conv](const faux::RelaisE2e::Requete& q) {
            return q.methode == "POST" && q.chemin == "/conversations/" + conv + "/commits";
        };
        if (c.par_le_relais)
            relais.intercepter([&](const faux::RelaisE2e::Requete& q) -> std::optional<faux::RelaisE2e::Reponse> {
                if (commit(q)) return faux::RelaisE2e::Reponse{c.statut, {{"erreur", "membre"}}};
                return std::nullopt;
            });
        else
            relais.passerelle([&](const faux::RelaisE2e::Requete& q) -> std::optional<int> {
                if (commit(q)) return c.statut;
                return std::nullopt;
            });
        const bool fait = c.ajout ? membres::e2e_ajouter(*alice.etat, conv, {"dave"}).ok()
                                  : membres::e2e_retirer(*alice.etat, conv, "carole").ok();
        relais.intercepter(nullptr);
        relais.passerelle(nullptr);
        EXPECT_FALSE(fait);
        EXPECT_EQ(relais.epoque(conv), c.par_le_relais ? 1u : 2u);

        jusqu_a_ok(alice);
        const auto envoi = messages::e2e_envoyer(*alice.etat, conv, "après", false);
        ASSERT_TRUE(envoi.ok()) << envoi.erreur();
        {
            std::lock_guard verrou(alice.etat->verrou_etat);
            EXPECT_EQ(perso::conversations::lire_epoque_groupe(alice.etat->espace->contexte.client, conv).valeur(),
                      relais.epoque(conv));
        }
        const auto lit = [&](Installation& i) {
            jusqu_a_ok(i);
            const auto fil = contenus(*messages::e2e_historique(*i.etat, conv));
            return !fil.empty() && fil.back() == "après";
        };
        EXPECT_TRUE(lit(bob));
        EXPECT_EQ(lit(carole), c.ajout || c.par_le_relais);
        EXPECT_EQ(lit(dave), c.ajout && !c.par_le_relais);
    }
}

// Bob's device is removed while it still holds the keys of the epoch it was removed in, and a
// relay that does not check what it stores ranks what it writes with them after the removal.
// Nobody reads it as Bob's: a past epoch's keys serve only the messages ranked before the commit
// that closed it. A message Bob sent before, which Alice reads only once her own commit has moved
// the group on, is still read.
TEST_F(EspacePersonnel, MessageDUnAppareilRetireRangeApresSonRetrait) {
    ASSERT_TRUE(membres::e2e_creer(*alice.etat, "conv", {"bob"}).ok());
    jusqu_a_ok(bob);
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv", "avant", false).ok());
    Installation carole;
    ouvrir_pret(carole, "carole");
    ASSERT_TRUE(membres::e2e_ajouter(*alice.etat, "conv", {"carole"}).ok());
    jusqu_a_ok(carole);
    EXPECT_EQ(types(jusqu_a_ok(alice)), std::vector<std::string>{"message"});
    EXPECT_EQ(types(jusqu_a_ok(bob)), std::vector<std::string>{"membres"});

    ASSERT_TRUE(membres::e2e_retirer(*alice.etat, "conv", "bob").ok());
    {
        // Bob's device, which has not read its removal, writes in the epoch it was removed in.
        std::lock_guard verrou(bob.etat->verrou_etat);
        auto& client = bob.etat->espace->contexte.client;
        auto groupe = perso::client::charger_groupe(client, "conv").valeur();
        const auto p = perso::charge::preparer_charge(client.graine_signature, "conv", client.compteId, client.appareilId,
                                                      1, "texte", "après");
        const auto chiffre = groupe.proteger(mls::octets::vue(perso::charge::ecrire_charge(p.charge)), p.aad).valeur();
        relais.injecter("conv", id_bob, "message", perso::encodage::encoder_base64_url(chiffre));
    }
    jusqu_a_ok(alice);
    EXPECT_EQ(types(jusqu_a_ok(carole)), std::vector<std::string>{"membres"});
    EXPECT_EQ(contenus(*messages::e2e_historique(*alice.etat, "conv")), std::vector<std::string>{"avant"});
    EXPECT_EQ(contenus(*messages::e2e_historique(*carole.etat, "conv")), std::vector<std::string>{});
}

// The same relay hands Carole, once she applied Bob's removal, what Bob's device wrote after it:
// first at a rank that does not read, or with none, then at a rank below the removal's. She never
// reads it, and a rank that does not read never becomes her cursor.
TEST_F(EspacePersonnel, MessageDUnAppareilRetireSousUnRangForge) {
    Installation carole;
    ASSERT_NO_FATAL_FAILURE(a_trois_puis_bob_retire(carole));
    ASSERT_TRUE(synchronisation::e2e_synchroniser(*carole.etat).ok());
    const auto curseur = [&] {
        std::lock_guard verrou(carole.etat->verrou_etat);
        return carole.etat->espace->contexte.curseurs.at("conv");
    };
    const std::string rang_retrait = curseur();

    for (const std::optional<std::string>& premier : {std::optional<std::string>("x"), std::optional<std::string>()}) {
        SCOPED_TRACE(premier.value_or("(sans rang)"));
        std::string forge;
        {
            std::lock_guard verrou(bob.etat->verrou_etat);
            auto& client = bob.etat->espace->contexte.client;
            auto groupe = perso::client::charger_groupe(client, "conv").valeur();
            const auto p = perso::charge::preparer_charge(client.graine_signature, "conv", client.compteId,
                                                          client.appareilId, 1, "texte", "après");
            forge = perso::encodage::encoder_base64_url(
                groupe.proteger(mls::octets::vue(perso::charge::ecrire_charge(p.charge)), p.aad).valeur());
        }
        int pages = 0;
        relais.filtrer([&](const faux::RelaisE2e::Requete& q, faux::RelaisE2e::Reponse& r) {
            if (q.compte != "carole" || q.methode != "GET" || !q.chemin.starts_with("/conversations/conv/messages"))
                return;
            Json m = {{"expediteurAppareilId", id_bob}, {"genre", "message"}, {"contenu", forge}};
            if (pages++ > 0) m["rang"] = "1";
            else if (premier) m["rang"] = *premier;
            r = {200, {{"messages", Json::array({m})}}};
        });
        for (int n = 0; n < 2; ++n) {
            const auto vu = synchronisation::e2e_synchroniser(*carole.etat);
            ASSERT_TRUE(vu.ok()) << vu.erreur();
            EXPECT_EQ(types(*vu), std::vector<std::string>{}) << vu->dump();
        }
        relais.filtrer(nullptr);
        EXPECT_EQ(pages, 2);
        EXPECT_EQ(contenus(*messages::e2e_historique(*carole.etat, "conv")), std::vector<std::string>{});
        EXPECT_EQ(curseur(), rang_retrait);
    }
}

// Carole's state was saved before each commit applied noted the epoch it closed: once she runs
// this version, what Bob's removed device writes in the epoch it was removed in is not read
// either, at whatever rank the relay puts it.
TEST_F(EspacePersonnel, MessageDUnAppareilRetireApresUneMiseAJour) {
    Installation carole;
    ASSERT_NO_FATAL_FAILURE(a_trois_puis_bob_retire(carole));
    EXPECT_EQ(types(jusqu_a_ok(carole)), std::vector<std::string>{"membres"});
    {
        std::lock_guard verrou(carole.etat->verrou_etat);
        auto& contexte = carole.etat->espace->contexte;
        for (std::string_view cle : {"perso/fermetures/conv", "perso/fermetures-tenues"})
            contexte.client.stockage->effacer(mls::Octets(cle.begin(), cle.end()));
        ASSERT_TRUE(etat::enregistrer_etat_e2e(*carole.etat, contexte).ok());
    }
    carole.redemarrer();
    {
        std::lock_guard verrou(bob.etat->verrou_etat);
        auto& client = bob.etat->espace->contexte.client;
        auto groupe = perso::client::charger_groupe(client, "conv").valeur();
        const auto p = perso::charge::preparer_charge(client.graine_signature, "conv", client.compteId,
                                                      client.appareilId, 1, "texte", "après");
        const auto chiffre = groupe.proteger(mls::octets::vue(perso::charge::ecrire_charge(p.charge)), p.aad).valeur();
        relais.injecter("conv", id_bob, "message", perso::encodage::encoder_base64_url(chiffre));
    }
    EXPECT_EQ(types(jusqu_a_ok(carole)), std::vector<std::string>{});
    EXPECT_EQ(contenus(*messages::e2e_historique(*carole.etat, "conv")), std::vector<std::string>{});
}

// The races of a device added and removed before everyone read it, with as many messages nobody
// can read (a broken device's) between its arrival and its removal as the parameter says: beyond
// one page of the relay's, the removal is looked for on the pages after.
class EspacePersonnelIntercale : public EspacePersonnel, public ::testing::WithParamInterface<std::size_t> {
protected:
    void intercaler() {
        for (std::size_t i = 0; i < GetParam(); ++i) relais.injecter("conv", id_bob, "message", "AAAA");
    }
};
INSTANTIATE_TEST_SUITE_P(Pages, EspacePersonnelIntercale, ::testing::Values(0, 250));

// Bob's new device b2 joins and writes; Bob then removes it from his account and his other device
// takes it out of the conversation. Alice read Bob's list while it showed b2; Carole never did, and
// nothing she can ask shows it any more. Both end at the relay's epoch with Bob's last message;
// what b2 wrote is Alice's only.
TEST_P(EspacePersonnelIntercale, AppareilAjoutePuisRevoqueAvantQueToutLeMondeLise) {
    Installation carole, b2;
    ASSERT_NO_FATAL_FAILURE(a_trois_et_tablette(carole, b2));
    {
        std::lock_guard verrou(alice.etat->verrou_etat);
        ASSERT_TRUE(perso::appareil::actualiser_annuaire(alice.etat->espace->contexte, {"bob"}).ok());
    }
    EXPECT_EQ(membres::e2e_completer_groupes(*bob.etat).valeur(), 1u);
    EXPECT_EQ(types(jusqu_a_ok(b2)), std::vector<std::string>{"rejoint"});
    ASSERT_TRUE(messages::e2e_envoyer(*b2.etat, "conv", "de la tablette", false).ok());
    intercaler();
    relais.revoquer("bob", "app_b2");
    ASSERT_TRUE(synchronisation::e2e_synchroniser(*bob.etat).ok());
    ASSERT_FALSE(relais.membres("conv").contains("app_b2"));
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv", "sans la tablette", false).ok());

    struct Cas {
        const char* nom;
        Installation* installation;
        std::vector<std::string> evenements, fil;
    };
    const Cas cas[] = {
        {"alice", &alice, {"membres", "message", "membres", "message"}, {"de la tablette", "sans la tablette"}},
        {"carole", &carole, {"membres", "membres", "message"}, {"sans la tablette"}},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        rattrape(*c.installation, c.evenements, c.fil);
    }
    ASSERT_TRUE(messages::e2e_envoyer(*carole.etat, "conv", "à vous deux", false).ok());
    jusqu_a_ok(alice);
    EXPECT_EQ(contenus(*messages::e2e_historique(*alice.etat, "conv")).back(), "à vous deux");
}

// Bob's device adds his new device b2; Bob then removes b2 from his account and links b3; his
// device completes the groups (b3 added, b2 still in), then sends, which takes b2 out. Carole
// never saw b2 listed: she goes through the commit that keeps b2 in on the way to the one that
// takes it out, and reads Bob's message at the relay's epoch, as Alice and b3 do.
TEST_P(EspacePersonnelIntercale, AppareilRevoqueRetireDeuxCommitsPlusLoin) {
    Installation carole, b2, b3;
    ASSERT_NO_FATAL_FAILURE(a_trois_et_tablette(carole, b2));
    {
        std::lock_guard verrou(alice.etat->verrou_etat);
        ASSERT_TRUE(perso::appareil::actualiser_annuaire(alice.etat->espace->contexte, {"bob"}).ok());
    }
    EXPECT_EQ(membres::e2e_completer_groupes(*bob.etat).valeur(), 1u);
    relais.revoquer("bob", "app_b2");
    ASSERT_NO_FATAL_FAILURE(lier(b3, bob, "bob", "app_b3"));
    EXPECT_EQ(membres::e2e_completer_groupes(*bob.etat).valeur(), 1u);
    ASSERT_TRUE(relais.membres("conv").contains("app_b2"));
    ASSERT_TRUE(relais.membres("conv").contains("app_b3"));
    intercaler();
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv", "sans la tablette", false).ok());
    ASSERT_FALSE(relais.membres("conv").contains("app_b2"));

    struct Cas {
        const char* nom;
        Installation* installation;
        std::vector<std::string> evenements;
    };
    const Cas cas[] = {
        {"alice", &alice, {"membres", "membres", "membres", "message"}},
        {"carole", &carole, {"membres", "membres", "membres", "message"}},
        {"b3", &b3, {"rejoint", "membres", "message"}},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        rattrape(*c.installation, c.evenements, {"sans la tablette"});
    }
    ASSERT_TRUE(messages::e2e_envoyer(*carole.etat, "conv", "à vous trois", false).ok());
    jusqu_a_ok(b3);
    EXPECT_EQ(contenus(*messages::e2e_historique(*b3.etat, "conv")).back(), "à vous trois");
}

// The same device, removed from Bob's account but never from the conversation: Carole is not
// blocked while nothing follows its arrival, and she is once a commit shows the group moved on
// with it, with why.
TEST_F(EspacePersonnel, AppareilRevoqueQueLeGroupeGarde) {
    Installation carole, b2;
    ASSERT_NO_FATAL_FAILURE(a_trois_et_tablette(carole, b2));
    EXPECT_EQ(membres::e2e_completer_groupes(*bob.etat).valeur(), 1u);
    relais.revoquer("bob", "app_b2");

    const auto attente = synchronisation::e2e_synchroniser(*carole.etat);
    ASSERT_TRUE(attente.ok()) << attente.erreur();
    EXPECT_EQ(types(*attente), std::vector<std::string>{});
    {
        std::lock_guard verrou(carole.etat->verrou_etat);
        EXPECT_FALSE(carole.etat->espace->contexte.client.groupes.at("conv").bloque);
    }

    // Bob's device moves the group on without taking b2 out.
    ASSERT_TRUE(membres::e2e_retirer(*bob.etat, "conv", "alice").ok());
    const auto bloque = synchronisation::e2e_synchroniser(*carole.etat);
    ASSERT_TRUE(bloque.ok()) << bloque.erreur();
    ASSERT_EQ(types(*bloque), (std::vector<std::string>{"membres", "bloquee"})) << bloque->dump();
    EXPECT_EQ((*bloque)[1].at("raison"), "appareil inconnu de l'annuaire local : bob/app_b2");
    // A send answers why.
    EXPECT_EQ(messages::e2e_envoyer(*carole.etat, "conv", "x", false).erreur(),
              "appareil inconnu de l'annuaire local : bob/app_b2");
}

// A member whose device the directory does not hold (one let in on the way to its removal) reads
// nothing of this device: a message or an addition is refused without reaching the relay; a
// removal that takes it out goes.
TEST_F(EspacePersonnel, RienVersUnMembreHorsAnnuaire) {
    conversation_a_deux();
    Installation b2, carole;
    ASSERT_NO_FATAL_FAILURE(lier(b2, bob, "bob", "app_b2"));
    EXPECT_EQ(membres::e2e_completer_groupes(*bob.etat).valeur(), 1u);
    EXPECT_EQ(types(jusqu_a_ok(alice)), std::vector<std::string>{"membres"});
    ouvrir_pret(carole, "carole");
    {
        std::lock_guard verrou(alice.etat->verrou_etat);
        alice.etat->espace->contexte.client.annuaire.erase("app_b2");
    }
    const auto avant = relais.messages("conv").size();
    const std::string refus = "appareil inconnu de l'annuaire local : bob/app_b2";
    const auto envoi = messages::e2e_envoyer(*alice.etat, "conv", "x", false);
    ASSERT_FALSE(envoi.ok()) << "envoyé avec un membre hors annuaire";
    EXPECT_EQ(envoi.erreur(), refus);
    const auto ajout = membres::e2e_ajouter(*alice.etat, "conv", {"carole"});
    ASSERT_FALSE(ajout.ok()) << "ajouté avec un membre hors annuaire";
    EXPECT_EQ(ajout.erreur(), refus);
    EXPECT_EQ(relais.messages("conv").size(), avant);
    ASSERT_TRUE(membres::e2e_retirer(*alice.etat, "conv", "bob").ok());
    EXPECT_EQ(relais.membres("conv"), std::set<std::string>{id_alice});
}

// Two new devices of Bob's, b2 and b3, are invited while Alice's tablet is still in the
// conversation; Alice then removes the tablet from her account. Neither ever saw it listed. b2
// reads its welcome before Alice's device takes the tablet out: nothing shows the group will lose
// it, and the welcome waits on the relay, tried again at each sync. b3 reads its welcome after.
// Both join once the removal is there, apply it and read what follows, at the relay's epoch.
TEST_P(EspacePersonnelIntercale, WelcomeNommantUnAppareilRevoqueDepuis) {
    Installation tel, b2, b3;
    ASSERT_NO_FATAL_FAILURE(lier(tel, alice, "alice", "app_tel"));
    conversation_a_deux();
    ASSERT_TRUE(relais.membres("conv").contains("app_tel"));
    ASSERT_NO_FATAL_FAILURE(lier(b2, bob, "bob", "app_b2"));
    ASSERT_NO_FATAL_FAILURE(lier(b3, bob, "bob", "app_b3"));
    EXPECT_EQ(membres::e2e_completer_groupes(*bob.etat).valeur(), 1u);
    relais.revoquer("alice", "app_tel");

    for (int n = 0; n < 2; ++n) {
        const Valeur attente = jusqu_a_ok(b2);
        EXPECT_EQ(types(attente), std::vector<std::string>{}) << attente.dump();
        std::lock_guard verrou(b2.etat->verrou_etat);
        EXPECT_FALSE(b2.etat->espace->contexte.client.groupes.contains("conv"));
    }

    intercaler();
    ASSERT_TRUE(synchronisation::e2e_synchroniser(*alice.etat).ok());
    ASSERT_FALSE(relais.membres("conv").contains("app_tel"));
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "sans la tablette", false).ok());
    for (Installation* appareil : {&b2, &b3}) rattrape(*appareil, {"rejoint", "membres", "message"}, {"sans la tablette"});
    ASSERT_TRUE(messages::e2e_envoyer(*b2.etat, "conv", "de la tablette de Bob", false).ok());
    jusqu_a_ok(alice);
    EXPECT_EQ(contenus(*messages::e2e_historique(*alice.etat, "conv")).back(), "de la tablette de Bob");
    jusqu_a_ok(b3);
    EXPECT_EQ(contenus(*messages::e2e_historique(*b3.etat, "conv")).back(), "de la tablette de Bob");
}

// The page is told why a conversation is blocked.
TEST(SynchronisationE2e, BlocageAvecSaRaison) {
    const auto o = synchronisation::serialiser_evenement(perso::appareil::evenement::Bloquee{"conv", "MLS : x"});
    EXPECT_EQ(o.dump(), R"({"type":"bloquee","conversation_id":"conv","raison":"MLS : x"})");
}

TEST(SynchronisationE2e, RetryAfter) {
    struct Cas {
        const char* valeur;
        std::optional<std::uint64_t> lu;
    } cas[] = {{"0", 0}, {"+12", 12}, {"12 s", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {"é", std::nullopt},
                {"99999999999999999999999", std::numeric_limits<std::uint64_t>::max()}, {"+99999999999999999999 s", std::nullopt}};
    for (const auto& c : cas) EXPECT_EQ(synchronisation::lire_retry_after(c.valeur), c.lu) << c.valeur;
}

}  // namespace
}  // namespace quorlin::e2e::essais
