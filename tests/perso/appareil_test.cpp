// The device layer against the fake relay, in-process: each device reaches it with its account
// as the bearer token would name it.

#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "chiffrement_perso/appareil.hpp"
#include "chiffrement_perso/conversations.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "faux/relais_e2e.hpp"
#include "mls/codec.hpp"
#include "mls/paquet_cles.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace appareil;
using erreurs::ErreurPerso;
using faux::RelaisE2e;

// One device over the relay, with what it last saved.
struct Appareil {
    RelaisE2e& relais;
    ContexteAppareil ctx;
    struct Sauve {
        std::string client;
        std::map<std::string, std::string> curseurs;
        std::vector<MessageLocal> historique;
    } sauve;
    bool panne_sauvegarde = false;
    int sauvegardes = 0;  // attempted, failed ones included
    bool panne_reseau = false;
    bool reponse_perdue = false;  // the relay gets the request, its answer is lost
    // Requests held on the way (answered as lost) until the test hands them to the relay.
    std::function<bool(const RequeteRelais&)> retenir;
    std::vector<RelaisE2e::Requete> retenues;
    // Requests the relay gets twice: the first answer is lost and the connection sends the
    // request again, as an HTTP client does on a reused connection; the second answer comes back.
    std::function<bool(const RequeteRelais&)> doubler;
    std::vector<std::string> journal;

    Appareil(RelaisE2e& r, ClientPerso client) : relais(r) { installer(std::move(client)); }

    void installer(ClientPerso client) {
        ctx.client = std::move(client);
        const std::string compte = ctx.client.compteId;
        ctx.transport = [this, compte](const RequeteRelais& q) -> commun::Resultat<erreurs::ReponseRelais> {
            if (panne_reseau) return commun::erreur("service injoignable");
            if (retenir && retenir(q)) {
                retenues.push_back({compte, q.methode, q.chemin, q.corps.value_or(nullptr)});
                return commun::erreur("délai dépassé");
            }
            if (doubler && doubler(q)) relais.traiter({compte, q.methode, q.chemin, q.corps.value_or(nullptr)});
            auto r = relais.traiter({compte, q.methode, q.chemin, q.corps.value_or(nullptr)});
            if (reponse_perdue) return commun::erreur("délai dépassé");
            return erreurs::ReponseRelais{static_cast<std::uint16_t>(r.statut), r.corps};
        };
        ctx.sauvegarde = [this](const ContexteAppareil& c, Ecriture) -> commun::Resultat<void> {
            ++sauvegardes;
            if (panne_sauvegarde) return commun::erreur("disque plein");
            sauve = {client::serialiser_client(c.client), c.curseurs, c.historique};
            return {};
        };
        ctx.journal = [this](const std::string& ligne) { journal.push_back(ligne); };
    }

    // The program starting again from what it saved.
    void redemarrer() {
        installer(client::restaurer_client(sauve.client).valeur());
        ctx.curseurs = sauve.curseurs;
        ctx.historique = sauve.historique;
    }

    const std::string& id() const { return ctx.client.appareilId; }
    std::string etat() const { return client::serialiser_client(ctx.client); }

    Evenements synchroniser() {
        Evenements e;
        auto fait = synchroniser_conversations(ctx, e);
        EXPECT_TRUE(fait.ok()) << id();
        return e;
    }

    // What the messaging client does for a new conversation.
    void creer(const std::string& conversation, const std::vector<std::string>& comptes) {
        auto groupe = mls::groupe::Groupe::creer(*ctx.client.stockage, essais::octets(conversation),
                                                 client::construire_identite_credential(ctx.client));
        ASSERT_TRUE(groupe.ok());
        ctx.client.groupes[conversation] = {};
        ASSERT_TRUE(envoyer_requete_e2e(ctx, "POST", "/conversations/" + conversation + "/groupe",
                                        Json{{"appareilId", id()}}).ok());
        ASSERT_TRUE(ajouter_appareils(ctx, conversation, comptes).ok());
    }

    bool ajouter_tous() { return ajouter_appareils(ctx, "conv", {"alice", "bob"}).ok(); }

    // One commit removing a member, pending in the group, and the epoch it was built on; none
    // when the device is no member.
    std::optional<std::pair<std::string, std::uint64_t>> commit_de_retrait(const std::string& conversation,
                                                                          const std::string& appareil) {
        auto groupe = client::charger_groupe(ctx.client, conversation);
        if (!groupe) return std::nullopt;
        std::vector<std::uint32_t> feuilles;
        for (const auto& m : groupe->membres())
            if (auto i = conversations::lire_identite_membre(m.identite); i && i->appareilId == appareil)
                feuilles.push_back(m.feuille);
        if (feuilles.empty()) return std::nullopt;
        const auto epoque = groupe->epoque();
        auto commit = groupe->retirer(feuilles);  // refused while a commit of this device is pending
        if (!commit) return std::nullopt;
        return std::pair{encodage::encoder_base64_url(commit->commit), epoque};
    }

    // What the removal command does: one commit removing a member, published; on 409 the pending
    // commit is given up and the conversation caught up before trying again.
    bool retirer(const std::string& conversation, const std::string& appareil) {
        for (int essai = 0; essai < 3; ++essai) {
            auto commit = commit_de_retrait(conversation, appareil);
            if (!commit) return false;
            auto publie = publier_commit(ctx, conversation, commit->first, std::nullopt, commit->second, {}, {appareil});
            if (publie) return true;
            abandonner_commit_en_attente(ctx, conversation, publie.erreur());
            Evenements e;
            EXPECT_TRUE(relever_messages(ctx, conversation, e).ok());
        }
        return false;
    }

    // One commit removing a member, whose publication gets no answer (the network fails, or the
    // answer is lost): given up as the callers do, it stays pending.
    void publier_retrait_sans_reponse(const std::string& appareil) {
        auto commit = commit_de_retrait("conv", appareil);
        ASSERT_TRUE(commit.has_value());
        auto publie = publier_commit(ctx, "conv", commit->first, std::nullopt, commit->second, {}, {appareil});
        ASSERT_TRUE(std::holds_alternative<erreurs::Transport>(publie.erreur()));
        abandonner_commit_en_attente(ctx, "conv", publie.erreur());
    }
};

ClientPerso premier(const std::string& compte, const std::string& id) {
    return client::creer_client_premier_appareil(compte, id).valeur();
}

// A second device of the account, attested by its master key.
ClientPerso lie(const ClientPerso& premier, const std::string& id) {
    ClientPerso c = client::creer_client(premier.compteId, id).valeur();
    client::attester_appareil(c, attestation::charger_cle_maitresse(premier.cleMaitre->graine.vue()).valeur());
    c.cleMaitre.reset();
    return c;
}

template <class E>
std::vector<E> de_type(const Evenements& evenements) {
    std::vector<E> sortie;
    for (const auto& e : evenements)
        if (auto* x = std::get_if<E>(&e)) sortie.push_back(*x);
    return sortie;
}

// The relay gives a page's commits its last ranks, and the messages of their epochs the ones
// before.
void classer_commits_apres(RelaisE2e::Json& page) {
    std::vector<std::string> rangs;
    RelaisE2e::Json commits = RelaisE2e::Json::array(), autres = RelaisE2e::Json::array();
    for (const auto& m : page) {
        rangs.push_back(m["rang"]);
        (m["genre"] == "commit" ? commits : autres).push_back(m);
    }
    page = autres;
    page.insert(page.end(), commits.begin(), commits.end());
    for (std::size_t i = 0; i < page.size(); ++i) page[i]["rang"] = rangs[i];
}

std::vector<std::string> lus(const Appareil& a, const std::string& conversation) {
    std::vector<std::string> sortie;
    for (const auto& m : a.ctx.historique)
        if (m.conversationId == conversation) sortie.push_back(m.contenu);
    return sortie;
}

// ---- Publication and key packages ----

TEST(Publication, StockComplete) {
    struct Cas {
        RelaisE2e::Json stock;
        std::size_t publies;
    };
    const std::vector<Cas> cas = {
        {{{"enStock", 9}}, 22}, {{{"enStock", 0}}, 31}, {{{"enStock", 10}}, 0}, {{{"enStock", 250}}, 0},
        {{{"enStock", -3}}, 31}, {{{"enStock", "5"}}, 31}, {RelaisE2e::Json::object(), 31},
    };
    for (const auto& c : cas) {
        RelaisE2e relais;
        relais.filtrer([&](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
            if (q.chemin.ends_with("/stock")) r.corps = c.stock;
        });
        Appareil a(relais, premier("alice", "pc"));
        ASSERT_TRUE(publier_appareil(a.ctx).ok());
        EXPECT_EQ(relais.en_stock("pc"), c.publies == 0 ? 0 : c.publies - 1) << c.stock.dump();
        EXPECT_TRUE(relais.refus().empty()) << relais.refus().front();
        const auto requetes = relais.requetes();
        EXPECT_EQ(requetes.front().methode + " " + requetes.front().chemin, "PUT /identite");
        if (c.publies > 0) {
            const auto& paquets = requetes.back().corps["keypackages"];
            ASSERT_EQ(paquets.size(), c.publies);
            for (std::size_t i = 0; i < paquets.size(); ++i)
                EXPECT_EQ(paquets[i]["dernierRecours"], i + 1 == paquets.size());
        }
    }
}

TEST(Publication, RefusEtAppareilSansCleMaitresse) {
    RelaisE2e relais;
    Appareil pc(relais, premier("alice", "pc"));
    ASSERT_TRUE(publier_appareil(pc.ctx).ok());
    // Registered again: 409 is no failure, and the stock is enough.
    const auto avant = relais.requetes().size();
    ASSERT_TRUE(publier_appareil(pc.ctx).ok());
    EXPECT_EQ(relais.requetes().size() - avant, 3u);

    Appareil tel(relais, lie(pc.ctx.client, "tel"));
    ASSERT_TRUE(publier_appareil(tel.ctx).ok());
    for (const auto& q : relais.requetes())
        if (q.chemin == "/identite") {
            EXPECT_EQ(q.compte + q.methode, "alicePUT");
        }
    EXPECT_EQ(relais.en_stock("tel"), 30u);

    Appareil nu(relais, client::creer_client("bob", "x").valeur());
    const auto n = relais.requetes().size();
    EXPECT_EQ(publier_appareil(nu.ctx).erreur(), ErreurService(erreurs::Perso{erreurs::AppareilNonAtteste{}}));
    EXPECT_EQ(relais.requetes().size(), n);

    relais.filtrer([](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (q.chemin == "/appareils") r = {500, {{"erreur", "panne"}}};
    });
    Appareil bob(relais, premier("bob", "y"));
    EXPECT_EQ(publier_appareil(bob.ctx).erreur(), ErreurService(erreurs::Statut{500, "panne"}));
    EXPECT_FALSE(relais.requetes().back().chemin.ends_with("/stock"));
}

// The packages' private keys are on disk before the relay can hand the packages out; when they
// cannot be written, no package is posted.
TEST(Publication, SauvegardeAvantLesPaquets) {
    RelaisE2e relais;
    Appareil pc(relais, premier("alice", "pc"));
    pc.panne_sauvegarde = true;
    EXPECT_EQ(publier_appareil(pc.ctx).erreur(), ErreurService(erreurs::Sauvegarde{"disque plein"}));
    EXPECT_EQ(relais.en_stock("pc"), 0u);
    pc.panne_sauvegarde = false;
    bool sauve_avant = false;
    relais.intercepter([&](const RelaisE2e::Requete& q) -> std::optional<RelaisE2e::Reponse> {
        if (q.chemin == "/keypackages") sauve_avant = pc.sauve.client == pc.etat();
        return std::nullopt;
    });
    ASSERT_TRUE(publier_appareil(pc.ctx).ok());
    EXPECT_TRUE(sauve_avant);
    EXPECT_EQ(relais.en_stock("pc"), 30u);
}

// Every claim takes a package of its own until only the last-resort one is left, which is handed
// out again and again, and each Welcome made from them joins.
TEST(Publication, PaquetsReclamesUneFois) {
    RelaisE2e relais;
    Appareil bob(relais, premier("bob", "tel"));
    ASSERT_TRUE(publier_appareil(bob.ctx).ok());
    std::set<std::string> vus;
    std::string dernier;
    for (int i = 0; i < 33; ++i) {
        auto r = relais.traiter({"alice", "POST", "/keypackages/reclamer", {{"conversationId", "c"}, {"appareilId", "tel"}}});
        ASSERT_EQ(r.statut, 200);
        const std::string paquet = r.corps["keyPackage"];
        if (i < 30) EXPECT_TRUE(vus.insert(paquet).second);
        else if (i == 30) dernier = paquet;
        else EXPECT_EQ(paquet, dernier);
    }
    EXPECT_FALSE(vus.contains(dernier));
    // Topped up again at the next publication.
    ASSERT_TRUE(publier_appareil(bob.ctx).ok());
    EXPECT_EQ(relais.en_stock("tel"), 30u);

    // The last-resort package serves two conversations.
    Appareil alice(relais, premier("alice", "pc"));
    ASSERT_TRUE(publier_appareil(alice.ctx).ok());
    for (const char* conversation : {"c1", "c2"}) {
        auto r = relais.traiter({"alice", "POST", "/keypackages/reclamer", {{"conversationId", conversation}, {"appareilId", "tel"}}});
        ASSERT_EQ(r.statut, 200);
    }
    for (int i = 0; i < 30; ++i) relais.traiter({"alice", "POST", "/keypackages/reclamer", {{"conversationId", "x"}, {"appareilId", "tel"}}});
    alice.creer("c1", {"bob"});
    alice.creer("c2", {"bob"});
    bob.synchroniser();
    EXPECT_EQ(conversations::lister_conversations_actives(bob.ctx.client), (std::vector<std::string>{"c1", "c2"}));
}

// ---- Directory ----

TEST(Annuaire, ContactsClesEtRevocations) {
    RelaisE2e relais;
    Appareil pc(relais, premier("alice", "pc"));
    Appareil tel(relais, lie(pc.ctx.client, "tel"));
    Appareil bob(relais, premier("bob", "b1"));
    for (Appareil* a : {&pc, &tel, &bob}) ASSERT_TRUE(publier_appareil(a->ctx).ok());

    auto e = actualiser_annuaire(pc.ctx, {"bob", "alice"});
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->empty());
    EXPECT_EQ(pc.ctx.client.carnet.contacts.at("bob"), (enregistrements::EntreeCle{*bob.ctx.client.cleMaitrePublique, false, false, {}}));
    EXPECT_EQ(conversations::lister_appareils_compte(pc.ctx.client, "alice"), (std::vector<std::string>{"pc", "tel"}));

    // The account's entry is the whole list of its devices: one it leaves out is revoked, stays
    // in the directory, and stays revoked when it is listed again; this device never is.
    Appareil ordi(relais, lie(pc.ctx.client, "ordi"));
    ASSERT_TRUE(publier_appareil(ordi.ctx).ok());
    ASSERT_TRUE(actualiser_annuaire(pc.ctx, {"alice"}).ok());
    ASSERT_EQ(conversations::lister_appareils_compte(pc.ctx.client, "alice"), (std::vector<std::string>{"ordi", "pc", "tel"}));
    const auto sans = [&relais](std::set<std::string> absents, bool sans_liste) {
        relais.filtrer([absents, sans_liste](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
            if (!q.chemin.starts_with("/identite?")) return;
            for (auto& compte : r.corps["annuaire"]) {
                if (compte["compteId"] != "alice") continue;
                if (sans_liste) {
                    compte.erase("appareils");
                    continue;
                }
                RelaisE2e::Json gardes = RelaisE2e::Json::array();
                for (const auto& a : compte["appareils"])
                    if (!absents.contains(a["appareilId"].get<std::string>())) gardes.push_back(a);
                compte["appareils"] = gardes;
            }
        });
    };
    sans({"tel", "pc"}, false);
    ASSERT_TRUE(actualiser_annuaire(pc.ctx, {"alice", "bob"}).ok());
    EXPECT_EQ(pc.ctx.client.revoques, std::set<std::string>{"tel"});
    EXPECT_TRUE(pc.ctx.client.annuaire.contains("tel"));
    relais.filtrer({});
    ASSERT_TRUE(actualiser_annuaire(pc.ctx, {"alice", "bob"}).ok());
    EXPECT_EQ(pc.ctx.client.revoques, std::set<std::string>{"tel"});
    // An entry without a device list revokes every other device of the account.
    sans({}, true);
    ASSERT_TRUE(actualiser_annuaire(pc.ctx, {"alice", "bob"}).ok());
    EXPECT_EQ(pc.ctx.client.revoques, (std::set<std::string>{"ordi", "tel"}));
    relais.filtrer({});
    // A contact's device its owner removed from the relay's list is revoked too.
    ASSERT_TRUE(actualiser_annuaire(bob.ctx, {"alice"}).ok());
    relais.revoquer("alice", "ordi");
    ASSERT_TRUE(actualiser_annuaire(bob.ctx, {"alice"}).ok());
    EXPECT_EQ(bob.ctx.client.revoques, std::set<std::string>{"ordi"});

    // Bob's master key changes on a verified entry; a record that claims a known device id with
    // another key is ignored.
    pc.ctx.client.carnet.contacts["bob"].verifie = true;
    Appareil bob2(relais, premier("bob", "b2"));
    relais.filtrer([&](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (!q.chemin.starts_with("/identite?")) return;
        auto record = *client::appareil_public_local(bob2.ctx.client);
        auto faux_b1 = record;
        faux_b1.appareilId = "b1";
        auto json = [](const enregistrements::AppareilPublic& a) {
            return RelaisE2e::Json{{"compteId", a.compteId}, {"appareilId", a.appareilId}, {"cleSignature", a.cleSignature},
                                   {"cleMaitre", a.cleMaitre}, {"attestation", a.attestation}};
        };
        r.corps = {{"annuaire", {{{"compteId", "bob"}, {"remplacementEnAttente", true},
                                  {"appareils", {json(faux_b1), json(record)}}}}}};
    });
    e = actualiser_annuaire(pc.ctx, {"bob"});
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, (Evenements{evenement::RemplacementEnAttente{"bob"}, evenement::CleChangee{"bob", true}}));
    const auto& entree = pc.ctx.client.carnet.contacts.at("bob");
    EXPECT_EQ(entree.anciennes, std::vector<std::string>{*bob.ctx.client.cleMaitrePublique});
    EXPECT_TRUE(entree.alerteChangement && !entree.verifie);
    EXPECT_EQ(pc.ctx.client.annuaire.at("b1").cleSignature, client::appareil_public_local(bob.ctx.client)->cleSignature);
}

TEST(Identifiants, ComposantsDeChemin) {
    const std::vector<std::pair<std::string, std::string>> acceptes = {
        {"conv-1_a.b~", "conv-1_a.b~"}, {"a b/c", "a%20b%2Fc"}, {"../x", "..%2Fx"}, {"é?&#", "%C3%A9%3F%26%23"}};
    for (const auto& [id, chemin] : acceptes) EXPECT_EQ(*composant_chemin(id), chemin);
    for (const std::string& id : {std::string(), std::string("a\nb"), std::string("a\0b", 3), std::string("\xff"),
                                 std::string(257, 'x')})
        EXPECT_EQ(composant_chemin(id).erreur(), ErreurPerso(erreurs::FormatInvalide{"identifiant"}));
}

// ---- Conversations over the relay ----

struct Trois : ::testing::Test {
    RelaisE2e relais;
    Appareil pc{relais, premier("alice", "pc")};
    Appareil tel{relais, lie(pc.ctx.client, "tel")};
    Appareil bob{relais, premier("bob", "b1")};
    std::vector<Appareil*> tous{&pc, &tel, &bob};

    void SetUp() override {
        for (Appareil* a : tous) ASSERT_TRUE(publier_appareil(a->ctx).ok());
        pc.creer("conv", {"bob"});
        for (Appareil* a : {&tel, &bob}) a->synchroniser();
    }

    std::string envoyer(Appareil& a, const std::string& texte) {
        auto id = envoyer_charge(a.ctx, "conv", "texte", texte, {});
        EXPECT_TRUE(id.ok()) << a.id() << " " << texte;
        return id.ok() ? *id : std::string();
    }
};

TEST_F(Trois, CreationEtMessages) {
    EXPECT_EQ(relais.membres("conv"), (std::set<std::string>{"b1", "pc", "tel"}));
    EXPECT_EQ(relais.epoque("conv"), 1u);
    const std::string id = envoyer(bob, "bonjour");
    EXPECT_TRUE(id.starts_with("e2e_") && id.size() == 36);
    EXPECT_EQ(bob.ctx.historique.back().preuve, std::nullopt);
    const auto e = pc.synchroniser();
    const auto messages = de_type<evenement::Message>(e);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message.contenu, "bonjour");
    EXPECT_EQ(messages[0].message.compteId, "bob");
    EXPECT_TRUE(messages[0].message.preuve.has_value());
    EXPECT_EQ(lus(pc, "conv"), std::vector<std::string>{"bonjour"});
    EXPECT_TRUE(relais.refus().empty());
    // A fetch asks for what follows the cursor only.
    pc.synchroniser();
    EXPECT_EQ(lus(pc, "conv").size(), 1u);
    EXPECT_NE(relais.requetes().back().chemin.find("apres=" + pc.ctx.curseurs.at("conv")), std::string::npos);
}

// The state is on disk before the message can reach anybody; when it cannot be written the
// message is not sent.
TEST_F(Trois, SauvegardeAvantEnvoi) {
    bob.panne_sauvegarde = true;
    const auto n = relais.messages("conv").size();
    auto envoi = envoyer_charge(bob.ctx, "conv", "texte", "x", {});
    EXPECT_EQ(envoi.erreur(), ErreurService(erreurs::Sauvegarde{"disque plein"}));
    EXPECT_EQ(relais.messages("conv").size(), n);
    EXPECT_FALSE(bob.retirer("conv", "tel"));
    EXPECT_EQ(relais.epoque("conv"), 1u);
    bob.panne_sauvegarde = false;
    pc.synchroniser();
    envoyer(bob, "y");
    // Receiving stops at the first save that fails, and says so; what it applied is reported.
    pc.panne_sauvegarde = true;
    Evenements e;
    EXPECT_EQ(synchroniser_conversations(pc.ctx, e).erreur(), ErreurService(erreurs::Sauvegarde{"disque plein"}));
    EXPECT_EQ(de_type<evenement::Message>(e).size(), 1u);
    pc.panne_sauvegarde = false;
    pc.synchroniser();
    EXPECT_EQ(lus(pc, "conv"), std::vector<std::string>{"y"});
}

// Commits built on an old epoch are refused with 409; the sender catches up and sends again.
TEST_F(Trois, EpoqueDepasseeEtRattrapage) {
    ASSERT_TRUE(pc.retirer("conv", "tel"));
    envoyer(bob, "après le retrait");  // 409, catch-up, sent in the new epoch
    EXPECT_EQ(relais.epoque("conv"), 2u);
    pc.synchroniser();
    EXPECT_EQ(lus(pc, "conv"), std::vector<std::string>{"après le retrait"});
    tel.synchroniser();
    EXPECT_TRUE(lus(tel, "conv").empty());
    EXPECT_TRUE(tel.ctx.client.groupes.at("conv").retire);

    // Four refusals in a row: the fourth is returned and nothing stays in the history.
    int refus = 0;
    relais.intercepter([&](const RelaisE2e::Requete& q) -> std::optional<RelaisE2e::Reponse> {
        if (q.methode != "POST" || !q.chemin.ends_with("/messages")) return std::nullopt;
        ++refus;
        return RelaisE2e::Reponse{409, {{"erreur", "epoque"}}};
    });
    const auto taille = bob.ctx.historique.size();
    EXPECT_EQ(envoyer_charge(bob.ctx, "conv", "texte", "z", {}).erreur(), ErreurService(erreurs::Statut{409, "epoque"}));
    EXPECT_EQ(refus, 4);
    EXPECT_EQ(bob.ctx.historique.size(), taille);
}

// A proposal from another member never holds sending back, also once saved and restored.
TEST_F(Trois, PropositionRecueNeBloquePasLEnvoi) {
    auto groupe = client::charger_groupe(bob.ctx.client, "conv").valeur();
    auto proposition = groupe.proposer_mise_a_jour().valeur();
    relais.injecter("conv", "b1", "proposition", encodage::encoder_base64_url(proposition));
    pc.synchroniser();
    pc.redemarrer();
    envoyer(pc, "toujours là");
    ASSERT_TRUE(pc.retirer("conv", "tel"));
}

// A commit is this device's own only when it is the commit it sent: the relay naming this device
// as the sender of another one changes nothing.
TEST_F(Trois, CommitPropreReconnuParSonContenu) {
    const auto publier_retrait = [](Appareil& a, const std::string& appareil) {
        a.publier_retrait_sans_reponse(appareil);
        EXPECT_TRUE(client::charger_groupe(a.ctx.client, "conv")->commit_en_attente());
    };
    // The relay took pc's commit but the answer was lost: handed back, it is merged.
    pc.reponse_perdue = true;
    publier_retrait(pc, "tel");
    pc.reponse_perdue = false;
    EXPECT_EQ(relais.epoque("conv"), 2u);
    pc.synchroniser();
    EXPECT_FALSE(client::charger_groupe(pc.ctx.client, "conv")->commit_en_attente());

    // pc's next commit never reached the relay, which hands bob's commit instead under pc's name.
    bob.synchroniser();
    pc.panne_reseau = true;
    publier_retrait(pc, "b1");
    pc.panne_reseau = false;
    ASSERT_TRUE(bob.ajouter_tous());
    relais.filtrer([](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (q.chemin.find("/messages?") != std::string::npos)
            for (auto& m : r.corps["messages"]) m["expediteurAppareilId"] = "pc";
    });
    const auto e = pc.synchroniser();
    relais.filtrer({});
    ASSERT_EQ(de_type<evenement::Membres>(e).size(), 1u);
    EXPECT_EQ(de_type<evenement::Membres>(e)[0].ajoutes, std::vector<std::string>{"alice/tel"});
    auto groupe = client::charger_groupe(pc.ctx.client, "conv").valeur();
    EXPECT_FALSE(groupe.commit_en_attente());
    EXPECT_EQ(groupe.epoque(), 3u);
    envoyer(pc, "suite");
    bob.synchroniser();
    EXPECT_EQ(lus(bob, "conv"), std::vector<std::string>{"suite"});
}

// A commit whose answer was lost, which the relay stores only after this device has fetched the
// conversation again: the device keeps it pending and sends the same publication again; whichever
// copy the relay stores, the commit is this device's own when it comes back, and the conversation
// moves on on every device.
TEST_F(Trois, CommitStockeApresUnDelaiDepasse) {
    const auto commits = [](const RequeteRelais& q) { return q.chemin == "/conversations/conv/commits"; };
    pc.synchroniser();
    for (const bool copie_d_abord : {false, true}) {
        SCOPED_TRACE(copie_d_abord ? "la copie d'abord" : "l'original d'abord");
        pc.retenir = commits;
        pc.publier_retrait_sans_reponse(copie_d_abord ? "b1" : "tel");
        pc.synchroniser();  // nothing came back: the publication goes again, held as well
        ASSERT_EQ(pc.retenues.size(), 2u);
        EXPECT_EQ(pc.retenues[0].corps, pc.retenues[1].corps);
        pc.retenir = nullptr;
        EXPECT_EQ(relais.traiter(pc.retenues[copie_d_abord ? 1 : 0]).statut, 201);
        EXPECT_EQ(relais.traiter(pc.retenues[copie_d_abord ? 0 : 1]).statut, 409);
        pc.retenues.clear();
        pc.synchroniser();
        EXPECT_FALSE(client::charger_groupe(pc.ctx.client, "conv")->commit_en_attente());
        EXPECT_EQ(conversations::lire_epoque_groupe(pc.ctx.client, "conv").valeur(), relais.epoque("conv"));
        envoyer(pc, copie_d_abord ? "deux" : "un");
    }
    EXPECT_EQ(relais.membres("conv"), std::set<std::string>{"pc"});
    for (Appareil* a : {&tel, &bob}) a->synchroniser();
    EXPECT_EQ(lus(bob, "conv"), std::vector<std::string>{"un"});
    EXPECT_TRUE(lus(tel, "conv").empty());
}

// A commit publication reaches the relay twice, the first answer lost: the copy is refused with
// 409. The commit is still this device's own when the relay hands it back, whether the device
// adds a device, removes one, or removes a device it holds revoked before a send; the
// conversation goes on, blocked nowhere.
TEST_F(Trois, CommitRecuDeuxFoisReconnu) {
    Appareil b2(relais, lie(bob.ctx.client, "b2"));
    ASSERT_TRUE(publier_appareil(b2.ctx).ok());
    pc.doubler = [](const RequeteRelais& q) { return q.chemin == "/conversations/conv/commits"; };
    EXPECT_TRUE(pc.ajouter_tous());
    (void)pc.retirer("conv", "tel");  // taken by the relay, whatever it answered
    bob.synchroniser();
    relais.revoquer("bob", "b2");
    ASSERT_TRUE(actualiser_annuaire(pc.ctx, {"bob"}).ok());
    envoyer(pc, "sans b2");
    pc.doubler = nullptr;
    EXPECT_EQ(relais.epoque("conv"), 4u);
    EXPECT_EQ(relais.membres("conv"), (std::set<std::string>{"b1", "pc"}));
    EXPECT_FALSE(pc.ctx.client.groupes.at("conv").bloque);
    EXPECT_EQ(conversations::lire_epoque_groupe(pc.ctx.client, "conv").valeur(), 4u);
    EXPECT_FALSE(client::charger_groupe(pc.ctx.client, "conv")->commit_en_attente());
    bob.synchroniser();
    EXPECT_EQ(lus(bob, "conv"), std::vector<std::string>{"sans b2"});
    envoyer(bob, "reçu");
    pc.synchroniser();
    EXPECT_EQ(lus(pc, "conv"), (std::vector<std::string>{"sans b2", "reçu"}));
}

// Nothing of a lost publication comes back and the relay never took it: the same publication
// sent again at the next fetch is taken.
TEST_F(Trois, CommitJamaisRecuRepublie) {
    pc.panne_reseau = true;
    auto groupe = client::charger_groupe(pc.ctx.client, "conv").valeur();
    const auto epoque = groupe.epoque();
    auto commit = groupe.engager({}, true).valeur();
    auto publie = publier_commit(pc.ctx, "conv", encodage::encoder_base64_url(commit.commit), std::nullopt, epoque, {}, {});
    abandonner_commit_en_attente(pc.ctx, "conv", publie.erreur());
    pc.panne_reseau = false;
    pc.redemarrer();
    pc.synchroniser();
    EXPECT_EQ(relais.epoque("conv"), 2u);
    EXPECT_FALSE(client::charger_groupe(pc.ctx.client, "conv")->commit_en_attente());
    envoyer(pc, "suite");
    bob.synchroniser();
    EXPECT_EQ(lus(bob, "conv"), std::vector<std::string>{"suite"});
}

// Four devices of two accounts send, add and remove at random until the conversation has seen
// 50 epochs, often from a state that is behind (the relay settles it with 409 and catch-ups); some
// commits get no answer though the relay may have taken them, some pages rank commits after the
// messages of their epoch, one device starts again from what it saved halfway, and bob removes
// his second device from his account on the way. In the end the remaining devices agree on the
// epoch, the members and the exported secret, and each message was read once by every device that
// was a member when the relay took it, the removed one included, and by no other.
TEST_F(Trois, CinquanteEpoquesAuHasard) {
    std::mt19937 hasard(20261215);
    Appareil b2(relais, lie(bob.ctx.client, "b2"));
    ASSERT_TRUE(publier_appareil(b2.ctx).ok());
    ASSERT_TRUE(bob.ajouter_tous());
    b2.synchroniser();
    const std::vector<Appareil*> joueurs = {&pc, &tel, &bob, &b2};
    std::mt19937 desordre(7);
    relais.filtrer([&desordre](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (q.chemin.starts_with("/conversations/conv/messages?") && desordre() % 4 == 0)
            classer_commits_apres(r.corps["messages"]);
    });
    struct Envoye {
        std::string id;
        std::set<std::string> presents;
    };
    std::vector<Envoye> envoyes;
    bool redemarre = false, revoque = false;
    int sans_reponse = 0;
    const auto actif = [](Appareil& a) {
        const auto l = conversations::lister_conversations_actives(a.ctx.client);
        return std::find(l.begin(), l.end(), "conv") != l.end();
    };
    for (int pas = 0; relais.epoque("conv") < 50 && pas < 3000; ++pas) {
        Appareil& a = *joueurs[hasard() % joueurs.size()];
        if (&a == &b2 && revoque) continue;
        if (hasard() % 3 == 0 || !actif(a)) a.synchroniser();
        if (!actif(a)) continue;
        const auto choix = hasard() % 10;
        auto autres = relais.membres("conv");
        autres.erase(a.id());
        auto cible = autres.begin();
        if (!autres.empty()) std::advance(cible, static_cast<long>(hasard() % autres.size()));
        if (choix < 6) {
            auto id = envoyer_charge(a.ctx, "conv", "texte", std::string("m").append(std::to_string(pas)), {});
            if (id) envoyes.push_back({*id, relais.membres("conv")});
        } else if (choix < 8) {
            if (autres.size() > 1) a.retirer("conv", *cible);
        } else if (choix == 8) {
            a.ajouter_tous();
        } else if (autres.size() > 1) {
            // The relay gets the commit (or refuses it), its answer is lost.
            if (auto commit = a.commit_de_retrait("conv", *cible)) {
                a.reponse_perdue = true;
                auto publie = publier_commit(a.ctx, "conv", commit->first, std::nullopt, commit->second, {}, {*cible});
                a.reponse_perdue = false;
                ASSERT_FALSE(publie.ok());
                abandonner_commit_en_attente(a.ctx, "conv", publie.erreur());
                ++sans_reponse;
            }
        }
        ASSERT_TRUE(sauvegarder_etat(a.ctx).ok());
        if (!redemarre && relais.epoque("conv") >= 25) {
            tel.redemarrer();
            redemarre = true;
        }
        if (!revoque && relais.epoque("conv") >= 15) {
            relais.revoquer("bob", "b2");
            revoque = true;
        }
    }
    ASSERT_GE(relais.epoque("conv"), 50u);
    ASSERT_TRUE(redemarre && revoque);
    EXPECT_GT(sans_reponse, 3);
    const auto refus = relais.refus();
    EXPECT_TRUE(std::any_of(refus.begin(), refus.end(),
                            [](const std::string& r) { return r == "POST /conversations/conv/commits : epoque"; }));

    relais.filtrer({});
    for (Appareil* a : tous) a->synchroniser();
    Appareil& present = actif(pc) ? pc : actif(tel) ? tel : bob;
    ASSERT_TRUE(present.ajouter_tous());
    for (int tour = 0; tour < 2; ++tour)
        for (Appareil* a : tous) a->synchroniser();
    // The removed device fetches what it still may: up to the commit that removed it.
    Evenements derniers;
    (void)relever_messages(b2.ctx, "conv", derniers);

    EXPECT_EQ(relais.membres("conv"), (std::set<std::string>{"b1", "pc", "tel"}));
    const std::vector<std::uint8_t> contexte = {1, 2, 3};
    const auto reference = client::deriver_cle_appel(pc.ctx.client, "conv", contexte).valeur();
    for (Appareil* a : joueurs) {
        if (a != &b2) {
            auto groupe = client::charger_groupe(a->ctx.client, "conv");
            ASSERT_TRUE(groupe.ok()) << a->id();
            EXPECT_EQ(groupe->epoque(), relais.epoque("conv")) << a->id();
            std::set<std::string> membres;
            for (const auto& m : conversations::identites_membres(*groupe)) membres.insert(m.appareilId);
            EXPECT_EQ(membres, relais.membres("conv")) << a->id();
            auto cle = client::deriver_cle_appel(a->ctx.client, "conv", contexte).valeur();
            EXPECT_EQ(cle.cle, reference.cle) << a->id();
            EXPECT_EQ(cle.epoque, reference.epoque);
            EXPECT_FALSE(a->ctx.client.groupes.at("conv").bloque) << a->id();
        }
        std::map<std::string, int> vus;
        for (const auto& m : a->ctx.historique) ++vus[m.idClient];
        for (const auto& e : envoyes)
            EXPECT_EQ(vus[e.id], e.presents.contains(a->id()) ? 1 : 0) << a->id() << " " << e.id;
    }
    EXPECT_GT(envoyes.size(), 20u);
}

// ---- A hostile relay ----

// What the relay forges is refused with the group as it was; a message that can never apply is
// left behind the cursor with a journal line.
TEST_F(Trois, MessagesForgesOuRejoues) {
    envoyer(bob, "vrai");
    pc.synchroniser();
    ASSERT_EQ(lus(pc, "conv"), std::vector<std::string>{"vrai"});
    const std::vector<std::uint8_t> contexte = {7};
    const auto cle = client::deriver_cle_appel(pc.ctx.client, "conv", contexte).valeur();
    const auto messages = relais.messages("conv");

    // A copy of bob's message under the next epoch, which messages of the current one follow; a
    // replay of it; and a commit from a device that is no member: eve's own group under the same
    // id, built on an epoch the conversation has left.
    auto futur = encodage::decoder_base64_url(messages.back()["contenu"].get<std::string>()).valeur();
    ++futur.at(2 + 2 + 1 + 4 + 7);  // the epoch's last byte, after version, wire format and "conv"
    relais.injecter("conv", "b1", "message", encodage::encoder_base64_url(futur));
    relais.injecter("conv", "b1", "message", messages.back()["contenu"]);
    Appareil eve(relais, premier("eve", "e1"));
    auto groupe = mls::groupe::Groupe::creer(*eve.ctx.client.stockage, essais::octets("conv"),
                                             client::construire_identite_credential(eve.ctx.client)).valeur();
    auto commit = groupe.engager({}, true).valeur();  // built on epoch 0
    relais.injecter("conv", "b1", "commit", encodage::encoder_base64_url(commit.commit));
    const std::string dernier = relais.injecter("conv", "pc", "commit", encodage::encoder_base64_url(commit.commit));

    const auto e = pc.synchroniser();
    EXPECT_TRUE(de_type<evenement::Message>(e).empty());
    // The group as it was: same epoch, same secrets.
    EXPECT_EQ(client::deriver_cle_appel(pc.ctx.client, "conv", contexte).valeur().cle, cle.cle);
    EXPECT_EQ(pc.ctx.curseurs.at("conv"), dernier);
    EXPECT_EQ(pc.journal.size(), 4u);
    EXPECT_EQ(lus(pc, "conv"), std::vector<std::string>{"vrai"});
    envoyer(bob, "encore");
    pc.synchroniser();
    EXPECT_EQ(lus(pc, "conv"), (std::vector<std::string>{"vrai", "encore"}));
}

// The relay lists a page out of order, with every message twice, or without the commit that opens
// the epoch of the messages after it: the messages are applied in rank order and once each, and
// one of an epoch the group has not reached waits, with the state and the cursor as they were,
// until the commit is handed over.
TEST_F(Trois, PagesDesordonneesRepeteesOuSansLeCommit) {
    using Json = RelaisE2e::Json;
    struct Cas {
        const char* nom;
        std::function<void(Json&)> changer;  // the page pc is given
        bool commit_retenu;
    };
    const std::vector<Cas> cas = {
        {"désordre", [](Json& page) { std::reverse(page.begin(), page.end()); }, false},
        {"doublons",
         [](Json& page) {
             Json double_ = Json::array();
             for (const auto& m : page) double_.insert(double_.end(), 2, m);
             page = std::move(double_);
         },
         false},
        {"commit classé après les messages de son époque", classer_commits_apres, false},
        {"commit retenu",
         [](Json& page) {
             Json sans = Json::array();
             for (const auto& m : page)
                 if (m["genre"] != "commit") sans.push_back(m);
             page = std::move(sans);
         },
         true},
    };
    pc.synchroniser();
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // Bob opens a new epoch and writes twice in it.
        auto groupe = client::charger_groupe(bob.ctx.client, "conv").valeur();
        const auto epoque = groupe.epoque();
        auto commit = groupe.engager({}, true).valeur();
        ASSERT_TRUE(publier_commit(bob.ctx, "conv", encodage::encoder_base64_url(commit.commit), std::nullopt,
                                   epoque, {}, {}).ok());
        const std::vector<std::string> ecrits = {std::string(c.nom) + " 1", std::string(c.nom) + " 2"};
        for (const auto& texte : ecrits) envoyer(bob, texte);

        const auto deja_lus = lus(pc, "conv").size();
        const std::string etat = pc.etat();
        const std::string curseur = pc.ctx.curseurs.at("conv");
        relais.filtrer([&c](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
            if (q.compte == "alice" && q.chemin.starts_with("/conversations/conv/messages?"))
                c.changer(r.corps["messages"]);
        });
        pc.synchroniser();
        relais.filtrer({});
        if (c.commit_retenu) {
            EXPECT_EQ(pc.etat(), etat);
            EXPECT_EQ(pc.ctx.curseurs.at("conv"), curseur);
            EXPECT_EQ(lus(pc, "conv").size(), deja_lus);
            pc.synchroniser();
        }
        const auto tous_lus = lus(pc, "conv");
        EXPECT_EQ(std::vector<std::string>(tous_lus.begin() + static_cast<long>(deja_lus), tous_lus.end()), ecrits);
        EXPECT_EQ(conversations::lire_epoque_groupe(pc.ctx.client, "conv").valeur(), relais.epoque("conv"));
        EXPECT_EQ(pc.ctx.curseurs.at("conv"), relais.messages("conv").back()["rang"]);
    }
    EXPECT_TRUE(pc.journal.empty()) << pc.journal.front();
}

// A member's commit may bring a device this device already holds revoked (the member had not
// learnt of it): the commit applies, nothing is blocked, and this device removes the revoked
// device before it sends, so that it reads nothing sent afterwards.
TEST_F(Trois, CommitAvecUnAppareilRevoque) {
    Appareil b2(relais, lie(bob.ctx.client, "b2"));
    ASSERT_TRUE(publier_appareil(b2.ctx).ok());
    ASSERT_TRUE(actualiser_annuaire(pc.ctx, {"bob"}).ok());
    relais.filtrer([](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (q.compte != "alice" || !q.chemin.starts_with("/identite?")) return;
        for (auto& compte : r.corps["annuaire"]) {
            RelaisE2e::Json gardes = RelaisE2e::Json::array();
            for (const auto& a : compte["appareils"])
                if (a["appareilId"] != "b2") gardes.push_back(a);
            compte["appareils"] = gardes;
        }
    });
    ASSERT_TRUE(actualiser_annuaire(pc.ctx, {"bob"}).ok());
    ASSERT_EQ(pc.ctx.client.revoques, std::set<std::string>{"b2"});
    pc.synchroniser();
    ASSERT_TRUE(bob.ajouter_tous());
    b2.synchroniser();
    envoyer(b2, "avant");

    const auto e = pc.synchroniser();
    EXPECT_TRUE(de_type<evenement::Bloquee>(e).empty());
    ASSERT_EQ(de_type<evenement::Membres>(e).size(), 1u);
    EXPECT_EQ(de_type<evenement::Membres>(e)[0].ajoutes, std::vector<std::string>{"bob/b2"});
    EXPECT_EQ(lus(pc, "conv"), std::vector<std::string>{"avant"});
    EXPECT_FALSE(pc.ctx.client.groupes.at("conv").bloque);

    envoyer(pc, "après");
    EXPECT_EQ(relais.membres("conv"), (std::set<std::string>{"b1", "pc", "tel"}));
    const auto b2_voit = b2.synchroniser();
    ASSERT_EQ(de_type<evenement::Membres>(b2_voit).size(), 1u);
    EXPECT_TRUE(de_type<evenement::Membres>(b2_voit)[0].moi_retire);
    EXPECT_EQ(lus(b2, "conv"), std::vector<std::string>{"avant"});
    bob.synchroniser();
    EXPECT_EQ(lus(bob, "conv"), (std::vector<std::string>{"avant", "après"}));
}

// A member's commit that the group cannot take leaves the conversation blocked, with the reason in
// the journal and the page told, never waiting in silence: one bringing a device that no directory
// attests, and one that could not be applied while later messages show the others moved on.
TEST_F(Trois, CommitInapplicableBloqueLaConversation) {
    pc.synchroniser();
    // Bob's commit adds a device that its account never attested.
    ClientPerso intrus = client::creer_client("bob", "b9").valeur();
    auto paquet = mls::paquet_cles::creer(*intrus.stockage, client::construire_identite_credential(intrus),
                                          static_cast<std::uint64_t>(std::time(nullptr)), false).valeur();
    auto groupe = client::charger_groupe(bob.ctx.client, "conv").valeur();
    const auto epoque = groupe.epoque();
    auto commit = groupe.ajouter(std::vector{paquet}, static_cast<std::uint64_t>(std::time(nullptr))).valeur();
    ASSERT_TRUE(publier_commit(bob.ctx, "conv", encodage::encoder_base64_url(commit.commit), std::nullopt, epoque, {}, {}).ok());
    // Nothing this device can ask tells it from a device removed from its account since, whose
    // removal is still to come: it waits before the commit, and a send says why.
    const std::string curseur = pc.ctx.curseurs.at("conv");
    auto e = pc.synchroniser();
    EXPECT_TRUE(de_type<evenement::Bloquee>(e).empty());
    EXPECT_FALSE(pc.ctx.client.groupes.at("conv").bloque);
    EXPECT_EQ(pc.ctx.curseurs.at("conv"), curseur);
    ASSERT_EQ(pc.journal.size(), 1u);
    EXPECT_NE(pc.journal[0].find("bob/b9"), std::string::npos) << pc.journal[0];
    EXPECT_EQ(envoyer_charge(pc.ctx, "conv", "texte", "x", {}).erreur(),
              ErreurService(erreurs::Perso{erreurs::AppareilInconnu{"bob/b9"}}));
    // Bob's next commit leaves it in: the group has moved on with it.
    groupe = client::charger_groupe(bob.ctx.client, "conv").valeur();
    const auto suivante = groupe.epoque();
    commit = groupe.engager({}, true).valeur();
    ASSERT_TRUE(publier_commit(bob.ctx, "conv", encodage::encoder_base64_url(commit.commit), std::nullopt, suivante, {}, {}).ok());
    e = pc.synchroniser();
    ASSERT_EQ(de_type<evenement::Bloquee>(e).size(), 1u);
    EXPECT_EQ(de_type<evenement::Bloquee>(e)[0].conversation_id, "conv");
    EXPECT_EQ(de_type<evenement::Bloquee>(e)[0].raison, "appareil inconnu de l'annuaire local : bob/b9");
    EXPECT_TRUE(pc.ctx.client.groupes.at("conv").bloque);
    EXPECT_NE(pc.journal.back().find("bob/b9"), std::string::npos) << pc.journal.back();

    // Tel is handed bob's commit damaged: the group can never move past its epoch, and tel says
    // so at once.
    relais.filtrer([](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (q.compte == "alice" && q.chemin.starts_with("/conversations/conv/messages?"))
            for (auto& m : r.corps["messages"])
                if (m["genre"] == "commit") {
                    std::string c = m["contenu"];
                    c[c.size() / 2] = c[c.size() / 2] == 'A' ? 'B' : 'A';
                    m["contenu"] = c;
                }
    });
    e = tel.synchroniser();
    relais.filtrer({});
    ASSERT_EQ(de_type<evenement::Bloquee>(e).size(), 1u);
    EXPECT_TRUE(de_type<evenement::Bloquee>(e)[0].raison.starts_with("MLS : ")) << de_type<evenement::Bloquee>(e)[0].raison;
    EXPECT_TRUE(tel.ctx.client.groupes.at("conv").bloque);
    EXPECT_EQ(tel.journal.size(), 1u);
}

// The relay asks for removals (read after a fetch that brought messages): a contact's device is
// removed by a commit naming it; one of this account's devices only once this device holds it
// revoked, and its messages sent before still read.
TEST_F(Trois, RetraitsDemandesParLeRelais) {
    relais.filtrer([](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (q.chemin.ends_with("/groupe") && q.methode == "GET") r.corps["aRetirer"] = {"tel", "b1", 7};
    });
    envoyer(bob, "un");
    pc.synchroniser();
    relais.filtrer({});
    EXPECT_EQ(lus(pc, "conv"), std::vector<std::string>{"un"});
    EXPECT_EQ(relais.epoque("conv"), 2u);
    EXPECT_EQ(relais.membres("conv"), (std::set<std::string>{"pc", "tel"}));
    const auto commit = relais.requetes();
    auto dernier = std::find_if(commit.rbegin(), commit.rend(), [](const RelaisE2e::Requete& q) {
        return q.chemin == "/conversations/conv/commits";
    });
    ASSERT_NE(dernier, commit.rend());
    EXPECT_EQ(dernier->corps["ajoutes"], RelaisE2e::Json::array());
    EXPECT_EQ(dernier->corps["retires"], RelaisE2e::Json::array({"b1"}));

    tel.synchroniser();
    envoyer(tel, "deux");
    relais.revoquer("alice", "tel");
    pc.synchroniser();  // the refresh revokes tel, whose message still reads, and the relay lists it
    EXPECT_EQ(pc.ctx.client.revoques, std::set<std::string>{"tel"});
    EXPECT_EQ(lus(pc, "conv"), (std::vector<std::string>{"un", "deux"}));
    EXPECT_EQ(relais.epoque("conv"), 3u);
    EXPECT_EQ(relais.membres("conv"), (std::set<std::string>{"pc"}));
}

// A welcome whose group holds a device that its owner removed before this device could learn of
// it is joined once the relay holds the commit that takes the device out (Bob's, made when his
// send caught up): the synchronisation applies it and reads what follows.
TEST_F(Trois, WelcomeAvecUnAppareilRetireDepuis) {
    Appareil b2(relais, lie(bob.ctx.client, "b2"));
    ASSERT_TRUE(publier_appareil(b2.ctx).ok());
    ASSERT_TRUE(ajouter_appareils(pc.ctx, "conv", {"bob"}).ok());
    relais.revoquer("alice", "tel");
    envoyer(bob, "pour tous");
    Evenements e;
    ASSERT_TRUE(synchroniser_conversations(b2.ctx, e).ok());
    EXPECT_TRUE(de_type<evenement::WelcomeEcarte>(e).empty());
    EXPECT_EQ(de_type<evenement::Rejoint>(e).size(), 1u);
    ASSERT_EQ(de_type<evenement::Membres>(e).size(), 1u);
    EXPECT_EQ(de_type<evenement::Membres>(e)[0].retires, std::vector<std::string>{"alice/tel"});
    ASSERT_EQ(de_type<evenement::Message>(e).size(), 1u);
    EXPECT_EQ(de_type<evenement::Message>(e)[0].message.contenu, "pour tous");
    EXPECT_TRUE(relais.traiter({"bob", "GET", "/welcomes/b2", nullptr}).corps["welcomes"].empty());
}

// A welcome handed to the wrong device is discarded and the device's state stays as it was.
TEST_F(Trois, WelcomeDUnAutreAppareil) {
    ASSERT_TRUE(pc.retirer("conv", "tel"));
    bob.synchroniser();
    ASSERT_TRUE(pc.ajouter_tous());
    bob.synchroniser();
    const std::string etat = bob.etat();
    RelaisE2e::Json welcome;
    for (const auto& q : relais.requetes())
        if (q.chemin.ends_with("/commits")) welcome = q.corps["ajoutes"];
    ASSERT_EQ(welcome.size(), 1u);
    relais.filtrer([&](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (q.chemin == "/welcomes/b1")
            r.corps["welcomes"] = {{{"id", "w1"}, {"conversationId", "conv"}, {"contenu", welcome[0]["welcome"]},
                                    {"appareils", {{{"appareilId", "tel"}}}}}};
    });
    Evenements e;
    (void)synchroniser_conversations(bob.ctx, e);
    ASSERT_EQ(de_type<evenement::WelcomeEcarte>(e).size(), 1u);
    EXPECT_TRUE(de_type<evenement::WelcomeEcarte>(e)[0].raison.starts_with("MLS : "));
    EXPECT_EQ(bob.etat(), etat);
}

// A commit that cannot be applied yet for a passing reason (the directory it needs cannot be
// read) keeps the cursor before it; the events of what was applied before it are kept.
TEST_F(Trois, CommitEnAttenteDuReseau) {
    pc.synchroniser();
    envoyer(bob, "avant");
    Appareil b2(relais, lie(bob.ctx.client, "b2"));
    ASSERT_TRUE(publier_appareil(b2.ctx).ok());
    ASSERT_TRUE(bob.ajouter_tous());
    const auto curseur_commit = relais.messages("conv").back()["rang"].get<std::string>();

    relais.filtrer([](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (q.chemin.starts_with("/identite?comptes=bob") && q.compte == "alice") r = {503, nullptr};
    });
    const std::string etat_avant = pc.etat();
    Evenements e;
    auto sync = synchroniser_conversations(pc.ctx, e);
    EXPECT_EQ(sync.erreur(), ErreurService(erreurs::Statut{503, ""}));
    ASSERT_EQ(de_type<evenement::Message>(e).size(), 1u);
    EXPECT_EQ(std::stoull(pc.ctx.curseurs.at("conv")) + 1, std::stoull(curseur_commit));
    EXPECT_EQ(conversations::lire_epoque_groupe(pc.ctx.client, "conv").valeur(), 1u);
    (void)etat_avant;

    relais.filtrer({});
    const auto apres = pc.synchroniser();
    ASSERT_EQ(de_type<evenement::Membres>(apres).size(), 1u);
    EXPECT_EQ(de_type<evenement::Membres>(apres)[0].ajoutes, std::vector<std::string>{"bob/b2"});
    EXPECT_EQ(conversations::lire_epoque_groupe(pc.ctx.client, "conv").valeur(), 2u);
}

// A welcome is acknowledged once joined or discarded, and left on the relay while it cannot be
// judged yet (no device list, a contact's key change to confirm).
TEST_F(Trois, Welcomes) {
    ASSERT_TRUE(envoyer_requete_e2e(bob.ctx, "POST", "/conversations/c2/groupe", Json{{"appareilId", "b1"}}).ok() &&
                mls::groupe::Groupe::creer(*bob.ctx.client.stockage, essais::octets("c2"),
                                           client::construire_identite_credential(bob.ctx.client)).ok());
    bob.ctx.client.groupes["c2"] = {};
    ASSERT_TRUE(ajouter_appareils(bob.ctx, "c2", {"alice"}).ok());
    const auto traites = [&] {
        std::size_t n = 0;
        for (const auto& q : relais.requetes()) n += q.chemin == "/welcomes/traite";
        return n;
    };
    const std::size_t avant = traites();
    const auto acquittes = [&] { return traites() - avant; };
    const auto changer = [&](std::function<void(RelaisE2e::Json&)> modifier) {
        relais.filtrer([modifier](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
            if (q.chemin.starts_with("/welcomes/") && q.methode == "GET")
                for (auto& w : r.corps["welcomes"]) modifier(w);
            if (q.chemin == "/conversations/c2/groupe" && q.methode == "GET") r = {500, nullptr};
        });
    };

    // Without a device list, and the conversation's list out of reach: left for later.
    changer([](RelaisE2e::Json& w) { w.erase("appareils"); });
    EXPECT_TRUE(de_type<evenement::Rejoint>(pc.synchroniser()).empty());
    EXPECT_EQ(acquittes(), 0u);

    // Bob's key changed and is not confirmed yet.
    changer([](RelaisE2e::Json&) {});
    pc.ctx.client.carnet.contacts.at("bob").alerteChangement = true;
    EXPECT_EQ(de_type<evenement::CleAConfirmer>(pc.synchroniser()), std::vector<evenement::CleAConfirmer>{{"bob"}});
    EXPECT_EQ(acquittes(), 0u);
    pc.ctx.client.carnet.contacts.at("bob").alerteChangement = false;

    // For another conversation than the one it names; and a conversation id that may not enter a
    // path.
    changer([](RelaisE2e::Json& w) { w["conversationId"] = "autre"; });
    EXPECT_EQ(de_type<evenement::WelcomeEcarte>(pc.synchroniser()),
              std::vector<evenement::WelcomeEcarte>{{"ce Welcome ne correspond pas à la conversation attendue"}});
    changer([](RelaisE2e::Json& w) { w["conversationId"] = "c2\n"; });
    EXPECT_EQ(de_type<evenement::WelcomeEcarte>(tel.synchroniser()),
              std::vector<evenement::WelcomeEcarte>{{"format invalide : identifiant"}});
    EXPECT_EQ(acquittes(), 2u);
    for (const auto& q : relais.requetes()) EXPECT_EQ(q.chemin.find('\n'), std::string::npos);
    EXPECT_EQ(conversations::lister_conversations_actives(pc.ctx.client), std::vector<std::string>{"conv"});

    // Joined: the first fetch starts after the commit that added the device.
    relais.filtrer({});
    ASSERT_TRUE(bob.retirer("c2", "pc"));
    ASSERT_TRUE(ajouter_appareils(bob.ctx, "c2", {"alice"}).ok());
    EXPECT_EQ(de_type<evenement::Rejoint>(pc.synchroniser()), std::vector<evenement::Rejoint>{{"c2"}});
    EXPECT_EQ(pc.ctx.curseurs.at("c2"), relais.messages("c2").back()["rang"]);

    // Joined but not saved: the failure is reported and the welcome stays on the relay.
    ASSERT_TRUE(bob.retirer("c2", "pc"));
    ASSERT_TRUE(ajouter_appareils(bob.ctx, "c2", {"alice"}).ok());
    const std::size_t deja = acquittes();
    pc.panne_sauvegarde = true;
    Evenements e;
    EXPECT_EQ(synchroniser_conversations(pc.ctx, e).erreur(), ErreurService(erreurs::Sauvegarde{"disque plein"}));
    EXPECT_EQ(acquittes(), deja);
    EXPECT_EQ(relais.traiter({"alice", "GET", "/welcomes/pc", nullptr}).corps["welcomes"].size(), 1u);
}

// A catch-up saves once per page of the relay, never per message, the cursor with the group
// state; a stop before a page is saved costs that page only: started again from the last save,
// the device fetches it again from the saved cursor, the group secrets it needs still there.
TEST_F(Trois, RattrapageSauveUneFoisParPage) {
    std::vector<std::string> attendus;
    for (int i = 0; i < 201; ++i) {
        attendus.push_back("m" + std::to_string(i));
        envoyer(bob, attendus.back());
    }
    pc.sauvegardes = 0;
    pc.synchroniser();
    EXPECT_EQ(pc.sauvegardes, 2);
    EXPECT_EQ(pc.sauve.curseurs.at("conv"), relais.messages("conv").back()["rang"]);
    EXPECT_EQ(pc.sauve.historique, pc.ctx.historique);

    for (int i = 201; i < 204; ++i) {
        attendus.push_back("m" + std::to_string(i));
        envoyer(bob, attendus.back());
    }
    pc.panne_sauvegarde = true;
    Evenements e;
    EXPECT_EQ(synchroniser_conversations(pc.ctx, e).erreur(), ErreurService(erreurs::Sauvegarde{"disque plein"}));
    EXPECT_EQ(de_type<evenement::Message>(e).size(), 3u);
    pc.panne_sauvegarde = false;
    pc.redemarrer();
    EXPECT_EQ(lus(pc, "conv").size(), 201u);
    EXPECT_EQ(de_type<evenement::Message>(pc.synchroniser()).size(), 3u);
    EXPECT_EQ(lus(pc, "conv"), attendus);
}

// Adding devices: the candidates are claimed one by one, a failed claim skips its device, a 409
// on the commit is caught up at most twice, and a package that fails the strict check publishes
// nothing.
TEST_F(Trois, AjoutDAppareils) {
    Appareil b2(relais, lie(bob.ctx.client, "b2"));
    Appareil b3(relais, lie(bob.ctx.client, "b3"));
    Appareil b4(relais, lie(bob.ctx.client, "b4"));
    for (Appareil* a : {&b2, &b3, &b4}) ASSERT_TRUE(publier_appareil(a->ctx).ok());
    int refus_commit = 0;
    int commits = 0;
    relais.intercepter([&](const RelaisE2e::Requete& q) -> std::optional<RelaisE2e::Reponse> {
        if (q.chemin == "/keypackages/reclamer" && q.corps["appareilId"] == "b2") return RelaisE2e::Reponse{404, nullptr};
        if (q.chemin == "/keypackages/reclamer" && q.corps["appareilId"] == "b3")
            return RelaisE2e::Reponse{200, RelaisE2e::Json::object()};
        if (!q.chemin.ends_with("/commits")) return std::nullopt;
        ++commits;
        if (refus_commit == 0) return std::nullopt;
        --refus_commit;
        return RelaisE2e::Reponse{409, {{"erreur", "epoque"}}};
    });
    // Three refusals: the third is returned and no commit stays pending.
    refus_commit = 3;
    auto refuse = ajouter_appareils(pc.ctx, "conv", {"bob"});
    ASSERT_FALSE(refuse.ok());
    EXPECT_EQ(refuse.erreur(), ErreurService(erreurs::Statut{409, "epoque"}));
    EXPECT_EQ(commits, 3);
    EXPECT_FALSE(client::charger_groupe(pc.ctx.client, "conv")->commit_en_attente());
    // Two refusals, then the commit goes through: three publications, only b4 added.
    commits = 0;
    refus_commit = 2;
    auto e = ajouter_appareils(pc.ctx, "conv", {"bob"});
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(commits, 3);
    EXPECT_EQ(relais.membres("conv"), (std::set<std::string>{"b1", "b4", "pc", "tel"}));

    // The package of another device than the one claimed: refused, nothing is published.
    relais.intercepter({});
    const auto paquet_b2 = relais.traiter({"alice", "POST", "/keypackages/reclamer", {{"conversationId", "conv"}, {"appareilId", "b2"}}});
    relais.intercepter([&](const RelaisE2e::Requete& q) -> std::optional<RelaisE2e::Reponse> {
        if (q.chemin == "/keypackages/reclamer")
            return q.corps["appareilId"] == "b3" ? paquet_b2 : RelaisE2e::Reponse{404, nullptr};
        if (q.chemin.ends_with("/commits")) ++commits;
        return std::nullopt;
    });
    commits = 0;
    EXPECT_EQ(ajouter_appareils(pc.ctx, "conv", {"bob"}).erreur(),
              ErreurService(erreurs::Perso{erreurs::MembreNonVerifie{}}));
    EXPECT_EQ(commits, 0);
    EXPECT_EQ(relais.epoque("conv"), 2u);
}

// Pages of 200 are read until one comes back shorter; an empty one ends the fetch without the
// group record.
TEST_F(Trois, PagesDeDeuxCents) {
    pc.synchroniser();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(envoyer_charge(bob.ctx, "conv", "texte", std::to_string(i), {}).ok());
    const std::string curseur = pc.ctx.curseurs.at("conv");
    const auto avant = relais.requetes().size();
    pc.synchroniser();
    std::vector<std::string> lectures;
    const auto requetes = relais.requetes();
    for (std::size_t i = avant; i < requetes.size(); ++i)
        if (requetes[i].chemin.starts_with("/conversations/conv/")) lectures.push_back(requetes[i].chemin);
    EXPECT_EQ(lectures, (std::vector<std::string>{"/conversations/conv/messages?apres=" + curseur + "&limite=200",
                                                  "/conversations/conv/messages?apres=" + pc.ctx.curseurs.at("conv") +
                                                      "&limite=200"}));
    EXPECT_EQ(lus(pc, "conv").size(), 200u);
}

// A relay that hands the same full page back whatever the cursor asked: the pass ends with an
// error at the first page that does not move the cursor, instead of asking again for ever.
TEST_F(Trois, PagePleineQuiNAvancePas) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(envoyer_charge(bob.ctx, "conv", "texte", std::to_string(i), {}).ok());
    pc.synchroniser();
    const auto page = relais.traiter({"alice", "GET", "/conversations/conv/messages?limite=200", nullptr});
    ASSERT_EQ(page.corps["messages"].size(), 200u);
    int lectures = 0;
    relais.intercepter([&](const RelaisE2e::Requete& q) -> std::optional<RelaisE2e::Reponse> {
        if (!q.chemin.starts_with("/conversations/conv/messages")) return std::nullopt;
        // A bound for the test itself: the fault asked for ever.
        if (++lectures > 20) return RelaisE2e::Reponse{200, {{"messages", RelaisE2e::Json::array()}}};
        return page;
    });
    Evenements evenements;
    const auto releve = relever_messages(pc.ctx, "conv", evenements);
    EXPECT_FALSE(releve.ok());
    EXPECT_EQ(lectures, 1);
}

}  // namespace
}  // namespace quorlin::perso
