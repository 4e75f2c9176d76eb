// The personal messaging view under the test display: the real page files (with a small driver
// script beside them) in the real window host and dispatcher, over Alice's personal space, while
// Bob's installation, in this process, talks to her through the fake relay over HTTPS. The driver
// opens the space with the account session, reads Bob's message as it arrives by the long poll,
// answers it, and searches; each step waits for what the page draws.

#include "banc_page.hpp"

#include "commun/journaliseur.hpp"
#include "e2e/liaison.hpp"
#include "e2e/membres.hpp"
#include "e2e/messages.hpp"
#include "e2e/synchronisation.hpp"
#include "faux/erreur_standard.hpp"

#include <algorithm>
#include <mutex>

namespace quorlin::e2e::essais {
namespace {

using namespace std::chrono_literals;

// What every driver of the view does first: the space opened with the account session; `lu`
// reads a drawn message as the user sees it.
const std::string OUVERTURE_PERSO = quorlin::essais::PRELUDE_PILOTE + R"(
const messages = () => [...document.querySelectorAll(".vue-perso .messages-fil .message")];
const lu = (m) => m.querySelector("strong").textContent + " « " + m.querySelector(".texte").textContent + " » " +
  m.querySelector(".etat-message").textContent;

document.querySelector(".navigation button[data-vue='perso']").click();
document.querySelector(".ouvrir-perso").click();
await attendre(() => document.querySelector(".statut-perso").textContent.startsWith("Espace Personnel ouvert"), "ouverture");
await noter("ouvert");
)";

const std::string PILOTE_PERSO = OUVERTURE_PERSO + R"(
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
// Bob writes: the conversation and his message come by the long poll.
const bouton = await attendre(() => document.querySelector(".vue-perso [data-conversation='conv-bob']"), "conversation");
bouton.click();
await attendre(() => messages().length === 1, "message de Bob");
await noter("lu " + messages().map(lu).join(" | "));
document.querySelector("#texte-perso").value = "Bonjour Bob !";
document.querySelector(".vue-perso form.composeur").requestSubmit();
await attendre(() => messages().length === 2 && messages()[1].querySelector(".etat-message").textContent === "Envoyé", "envoi");
await noter("fil " + messages().map(lu).join(" | "));
// Named after the other party, also once the last word is the user's own.
await noter("nommée " + document.querySelector(".vue-perso [data-conversation='conv-bob'] .nom").textContent + " / " +
  document.querySelector(".vue-perso .titre-fil").textContent);
const recherche = document.querySelector("#recherche-perso");
recherche.value = "BONJOUR";
recherche.dispatchEvent(new Event("input"));
await attendre(() => document.querySelectorAll(".resultat-perso").length === 2, "recherche");
await noter("trouvés " + [...document.querySelectorAll(".resultat-perso")].map((b) => b.textContent).join(" | "));
await suite();
// Bob removes Alice from the conversation: the view says so.
await attendre(() => [...document.querySelectorAll(".changement-membres")].some((l) => l.textContent.startsWith("Cet appareil")), "retrait");
await noter("changements " + [...document.querySelectorAll(".changement-membres")].map((l) => l.textContent).join(" | "));
)";

struct PagePerso : BancPage {
    PagePerso() : BancPage(PILOTE_PERSO) {}
};

TEST_F(PagePerso, OuvrirLireRepondreChercher) {
    ASSERT_TRUE(attendre_journal("ouvert")) << journal();
    ASSERT_TRUE(membres::e2e_creer(*bob.etat, "conv-bob", {"alice"}).ok());
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv-bob", "Bonjour Alice, c’est Bob.", false).ok());
    ASSERT_TRUE(attendre_journal("lu bob « Bonjour Alice, c’est Bob. » Reçu, signé")) << journal();
    ASSERT_TRUE(attendre_journal("fil bob « Bonjour Alice, c’est Bob. » Reçu, signé | Moi « Bonjour Bob ! » Envoyé"))
        << journal();
    ASSERT_TRUE(attendre_journal("nommée bob / bob")) << journal();
    ASSERT_TRUE(attendre_journal("trouvés bob : Bonjour Alice, c’est Bob. | Moi : Bonjour Bob !")) << journal();
    // Bob reads the answer.
    auto passe = synchronisation::synchroniser_appareil(*bob.etat, 0);
    ASSERT_TRUE(passe.ok()) << passe.erreur();
    ASSERT_EQ(passe->at("nouveaux").size(), 1u);
    EXPECT_EQ(passe->at("nouveaux")[0]["message"]["contenu"], "Bonjour Bob !");
    capturer_perso("perso");
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(membres::e2e_retirer(*bob.etat, "conv-bob", "alice").ok());
    ASSERT_TRUE(quorlin::essais::iterer_jusqua([&] {
        return journal().find(" a quitté la conversation. | Cet appareil a été retiré de la conversation.\n") != std::string::npos;
    })) << journal();
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// A conversation that can no longer move forward: the page tells the user why, in the words the
// program gives, not a fixed sentence.
const std::string PILOTE_BLOQUEE = OUVERTURE_PERSO + R"(
const bouton = await attendre(() => document.querySelector(".vue-perso [data-conversation='conv-bob']"), "conversation");
bouton.click();
await attendre(() => messages().length === 1, "message de Bob");
await noter("lu");
const avis = await attendre(() => document.querySelector(".avis > .avis-erreur .texte-avis"), "avis");
await noter("avis " + avis.textContent);
)";

// What follows `debut` on its line of `texte`.
std::string reste_de_ligne(const std::string& texte, const std::string& debut) {
    const auto a = texte.find(debut) + debut.size();
    return texte.substr(a, texte.find('\n', a) - a);
}

// Bob's conversation with Alice, read on her page, before it is blocked.
struct BancBloquee : BancPage {
    using BancPage::BancPage;
    void conversation_lue() {
        ASSERT_TRUE(attendre_journal("ouvert")) << journal();
        ASSERT_TRUE(membres::e2e_creer(*bob.etat, "conv-bob", {"alice"}).ok());
        ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv-bob", "Bonjour Alice, c’est Bob.", false).ok());
        ASSERT_TRUE(attendre_journal("lu")) << journal();
    }
};

struct PagePersoBloquee : BancBloquee {
    PagePersoBloquee() : BancBloquee(PILOTE_BLOQUEE) {}
};

TEST_F(PagePersoBloquee, LAvisDonneLaRaisonDuBlocage) {
    ASSERT_NO_FATAL_FAILURE(conversation_lue());
    commun::journaliseur::installer_journaliseur();
    std::optional<faux::ErreurStandardCapturee> sortie(std::in_place);
    // Alice's long poll meets a commit the group can never move past.
    ASSERT_NO_FATAL_FAILURE(publier_commit_illisible(bob, "conv-bob"));
    const std::string debut = "[interface] avis ";
    ASSERT_TRUE(quorlin::essais::iterer_jusqua([&] { return journal().find(debut) != std::string::npos; })) << journal();
    const std::string lignes = sortie->contenu();
    sortie.reset();
    // Why the program blocked it, as its journal says it and as it went to the page.
    const std::string marque = "conversation conv-bob bloquée au message ";
    const auto bloque = lignes.find(marque);
    ASSERT_NE(bloque, std::string::npos) << lignes;
    const auto apres = lignes.find(" : ", bloque + marque.size()) + 3;
    const std::string raison = lignes.substr(apres, lignes.find('\n', apres) - apres);
    EXPECT_TRUE(raison.starts_with("MLS : ")) << raison;
    EXPECT_EQ(reste_de_ligne(journal(), debut), "Conversation bloquée : " + raison);
}

// The same commit met first by the user's send, while the long poll has not handed it over: the
// send says why it failed, and the notice follows with the same reason.
const std::string PILOTE_BLOQUEE_ENVOI = OUVERTURE_PERSO + R"(
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
const bouton = await attendre(() => document.querySelector(".vue-perso [data-conversation='conv-bob']"), "conversation");
bouton.click();
await attendre(() => messages().length === 1, "message de Bob");
const pret = suite();
await noter("lu");
await pret;
document.querySelector("#texte-perso").value = "Encore là ?";
document.querySelector(".vue-perso form.composeur").requestSubmit();
const refus = await attendre(() => messages().length === 2 &&
  messages()[1].querySelector(".etat-message").textContent.startsWith("Non envoyé : ") && messages()[1], "refus");
await noter("envoi " + refus.querySelector(".etat-message").textContent);
const avis = await attendre(() => document.querySelector(".avis > .avis-erreur .texte-avis"), "avis");
await noter("avis " + avis.textContent);
)";

struct PagePersoBloqueeEnvoi : BancBloquee {
    PagePersoBloqueeEnvoi() : BancBloquee(PILOTE_BLOQUEE_ENVOI) {}
};

TEST_F(PagePersoBloqueeEnvoi, LEnvoiPuisLAvisDonnentLaRaison) {
    ASSERT_NO_FATAL_FAILURE(conversation_lue());
    // The long poll hands the conversation's messages over no more: the send meets the commit.
    relais.filtrer([](const faux::RelaisE2e::Requete& q, faux::RelaisE2e::Reponse& r) {
        if (q.chemin == "/sync" && q.compte == "alice" && r.corps.contains("messages")) r.corps["messages"].erase("conv-bob");
    });
    ASSERT_NO_FATAL_FAILURE(publier_commit_illisible(bob, "conv-bob"));
    programme.fenetres->emettre("essai_suite", "null");
    const std::string envoi = "[interface] envoi Non envoyé : ";
    ASSERT_TRUE(quorlin::essais::iterer_jusqua([&] { return journal().find(envoi) != std::string::npos; })) << journal();
    const std::string debut = "[interface] avis ";
    ASSERT_TRUE(quorlin::essais::iterer_jusqua([&] { return journal().find(debut) != std::string::npos; })) << journal();
    const std::string page = journal();
    const std::string raison = reste_de_ligne(page, envoi);
    EXPECT_TRUE(raison.starts_with("MLS : ")) << raison;
    EXPECT_EQ(reste_de_ligne(page, debut), "Conversation bloquée : " + raison);
}

// Alice's second installation: its request to join shows on the open space without being asked
// for; once admitted, what it writes in a conversation with Bob is Alice's own on this device,
// and the conversation keeps Bob's name.
const std::string PILOTE_DEUX_APPAREILS = OUVERTURE_PERSO + R"(
await attendre(() => document.querySelector(".demande-perso"), "demande");
await noter("en attente " + document.querySelectorAll(".demande-perso").length);
const bouton = await attendre(() => document.querySelector(".vue-perso [data-conversation='conv-bob']"), "conversation");
bouton.click();
await attendre(() => messages().length === 2, "messages");
await noter("fil " + messages().map(lu).join(" | "));
await attendre(() => document.querySelector(".vue-perso [data-conversation='conv-bob'] .nom").textContent !== "Nouvelle conversation", "nom");
await noter("nommée " + document.querySelector(".vue-perso [data-conversation='conv-bob'] .nom").textContent + " / " +
  document.querySelector(".vue-perso .titre-fil").textContent + " ; " +
  document.querySelector(".vue-perso [data-conversation='conv-bob'] .extrait").textContent);
)";

struct PagePersoDeuxAppareils : BancPage {
    PagePersoDeuxAppareils() : BancPage(PILOTE_DEUX_APPAREILS) {}
};

TEST_F(PagePersoDeuxAppareils, LAutreAppareilDuCompteEstMoi) {
    ASSERT_TRUE(attendre_journal("ouvert")) << journal();
    // The space's first reading of the waiting devices found none.
    ASSERT_TRUE(quorlin::essais::iterer_jusqua([&] {
        for (const auto& r : relais.requetes())
            if (r.methode == "GET" && r.chemin.ends_with("/appareils/demandes")) return true;
        return false;
    }));
    Installation second;
    connecter(second, "alice");
    auto ouvert = ouvrir(second, "alice");
    ASSERT_TRUE(ouvert.ok()) << ouvert.erreur();
    ASSERT_EQ(ouvert->at("etat"), "a_relier");
    const auto attente = liaison::e2e_attente_ajout(*second.etat);
    ASSERT_TRUE(attente.ok()) << attente.erreur();
    ASSERT_TRUE(attendre_journal("en attente 1")) << journal();
    auto admis = liaison::e2e_autoriser_appareil(*programme.application->e2e, std::nullopt,
                                                 attente->at("demandeId").get<std::string>(),
                                                 attente->at("codeLiaison").get<std::string>());
    ASSERT_TRUE(admis.ok()) << admis.erreur();
    auto relie = liaison::e2e_attente_ajout(*second.etat);
    ASSERT_TRUE(relie.ok()) << relie.erreur();
    ASSERT_EQ(relie->at("confirme"), true);

    ASSERT_TRUE(membres::e2e_creer(*bob.etat, "conv-bob", {"alice"}).ok());
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv-bob", "Bonjour Alice, c’est Bob.", false).ok());
    auto passe = synchronisation::synchroniser_appareil(*second.etat, 0);
    ASSERT_TRUE(passe.ok()) << passe.erreur();
    auto envoye = messages::e2e_envoyer(*second.etat, "conv-bob", "Réponse depuis l’autre appareil", false);
    ASSERT_TRUE(envoye.ok()) << envoye.erreur();

    ASSERT_TRUE(attendre_journal("fil bob « Bonjour Alice, c’est Bob. » Reçu, signé | Moi « Réponse depuis l’autre appareil » Envoyé"))
        << journal();
    ASSERT_TRUE(attendre_journal("nommée bob / bob ; Moi : Réponse depuis l’autre appareil")) << journal();
    capturer_perso("perso-deux-appareils");
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// A new installation of Alice's, admitted from the page by its typed code after Bob and Alice
// already talk: the page then adds it to their conversation by itself, and what Bob writes next
// is read on the new installation.
const std::string PILOTE_NOUVEL_APPAREIL = OUVERTURE_PERSO + R"(
const code = new Promise((r) => { const fin = ecouter("essai_code", (c) => { fin(); r(c); }); });
const bouton = await attendre(() => document.querySelector(".vue-perso [data-conversation='conv-bob']"), "conversation");
bouton.click();
await attendre(() => messages().length === 1, "message de Bob");
await noter("lu");
const tape = await code;
document.querySelector(".voir-demandes").click();
const demande = await attendre(() => document.querySelector(".demande-perso"), "demande");
demande.querySelector("input").value = tape;
demande.querySelector(".autoriser-demande").click();
await attendre(() => [...document.querySelectorAll(".avis > *")].some((a) => a.textContent.includes("Appareil autorisé")), "autorisation");
await noter("autorisé");
)";

struct PagePersoNouvelAppareil : BancPage {
    faux::PolkitFaux polkit;
    PagePersoNouvelAppareil() : BancPage(PILOTE_NOUVEL_APPAREIL) {}
    void avant_fenetre() override { confirmer_par(polkit); }
};

TEST_F(PagePersoNouvelAppareil, LAppareilReliePrendLesConversationsDuCompte) {
    ASSERT_TRUE(attendre_journal("ouvert")) << journal();
    ASSERT_TRUE(membres::e2e_creer(*bob.etat, "conv-bob", {"alice"}).ok());
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv-bob", "Bonjour Alice, c’est Bob.", false).ok());
    ASSERT_TRUE(attendre_journal("lu")) << journal();

    Installation second;
    connecter(second, "alice");
    auto ouvert = ouvrir(second, "alice");
    ASSERT_TRUE(ouvert.ok()) << ouvert.erreur();
    ASSERT_EQ(ouvert->at("etat"), "a_relier");
    const std::string appareil = ouvert->at("appareilId");
    const auto attente = liaison::e2e_attente_ajout(*second.etat);
    ASSERT_TRUE(attente.ok()) << attente.erreur();
    programme.fenetres->emettre("essai_code", attente->at("codeLiaison").dump());
    ASSERT_TRUE(attendre_journal("autorisé")) << journal();
    // The new installation finds itself linked at its next look.
    auto relie = liaison::e2e_attente_ajout(*second.etat);
    ASSERT_TRUE(relie.ok()) << relie.erreur();
    ASSERT_EQ(relie->at("confirme"), true);
    ASSERT_TRUE(quorlin::essais::iterer_jusqua([&] { return relais.membres("conv-bob").contains(appareil); }))
        << journal();

    ASSERT_TRUE(synchronisation::synchroniser_appareil(*bob.etat, 0).ok());
    const std::string texte = "Vous me lisez sur votre nouvel ordinateur ?";
    auto envoye = messages::e2e_envoyer(*bob.etat, "conv-bob", texte, false);
    ASSERT_TRUE(envoye.ok()) << envoye.erreur();
    // The new installation joins the conversation and reads Bob.
    commun::json::Valeur vus = commun::json::Valeur::array();
    for (int passes = 0; passes < 4; ++passes) {
        auto passe = synchronisation::synchroniser_appareil(*second.etat, 0);
        ASSERT_TRUE(passe.ok()) << passe.erreur();
        for (const auto& e : passe->at("nouveaux")) vus.push_back(e);
        if (passe->at("etat") == "ok") break;
    }
    EXPECT_TRUE(std::any_of(vus.begin(), vus.end(), [](const auto& e) {
        return e["type"] == "rejoint" && e["conversation_id"] == "conv-bob";
    })) << vus.dump();
    auto historique = messages::e2e_historique(*second.etat, "conv-bob");
    ASSERT_TRUE(historique.ok()) << historique.erreur();
    ASSERT_FALSE(historique->empty());
    EXPECT_EQ(historique->back()["contenu"], texte) << historique->dump();
    EXPECT_EQ(historique->back()["compteId"], "bob");
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// The waiting installation's linking code, a fixed one with a digit and a letter after its dashes,
// as the page draws it at 1,024 × 640 in a panel narrowed step by step: each symbol's box, read
// from the drawn text, tells the line it lies on. A group with its dash keeps to one line and no
// symbol leaves the panel; the narrowest panels take several lines.
const std::string PILOTE_CODE_LIAISON = quorlin::essais::PRELUDE_PILOTE + R"(
const voulu = new Promise((r) => { const fin = ecouter("essai_code", (c) => { fin(); r(c); }); });
const vue = document.querySelector(".vue-perso");
document.querySelector(".navigation button[data-vue='perso']").click();
document.querySelector(".ouvrir-perso").click();
const code = () => vue.querySelector(".code-liaison");
await attendre(() => /^([0-9A-Z]{4}-){5}[0-9A-Z]{4}$/.test(code()?.textContent ?? ""), "code de liaison");
await noter("en attente");
const fixe = await voulu;
await attendre(() => code().textContent === fixe, "code fixé");
const panneau = vue.querySelector(".liaison-perso");
// The line of each symbol, in the order of the text.
function lignes() {
  const hauts = [];
  const marche = document.createTreeWalker(code(), NodeFilter.SHOW_TEXT);
  for (let n = marche.nextNode(); n; n = marche.nextNode())
    for (let i = 0; i < n.length; ++i) {
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      const b = r.getBoundingClientRect();
      hauts.push({ haut: Math.round(b.top), droite: b.right });
    }
  return hauts;
}
const coupes = [];
let plusDeLignes = 1;
for (let largeur = 420; largeur >= 150; largeur -= 3) {
  panneau.style.width = largeur + "px";
  const symboles = lignes();
  const bord = code().getBoundingClientRect().right;
  plusDeLignes = Math.max(plusDeLignes, new Set(symboles.map((s) => s.haut)).size);
  let groupe = 0, debut = 0;
  [...fixe].forEach((c, i) => {
    if (symboles[i].haut !== symboles[debut].haut) coupes.push(`groupe ${groupe + 1} coupé à ${largeur} px`);
    if (symboles[i].droite > bord + 1) coupes.push(`« ${c} » hors du panneau à ${largeur} px`);
    if (c === "-") { groupe += 1; debut = i + 1; }
  });
}
panneau.style.width = "";
await noter(`coupes ${[...new Set(coupes)].slice(0, 4).join(", ") || "aucune"} ; lignes ${plusDeLignes > 2}`);
)";

struct PagePersoCodeLiaison : BancPage {
    Installation premier;
    PagePersoCodeLiaison() : BancPage(PILOTE_CODE_LIAISON) {}
    // Alice's first computer holds the account: the page's installation waits to be linked.
    void avant_fenetre() override { ouvrir_pret(premier, "alice"); }
};

TEST_F(PagePersoCodeLiaison, LeCodeNeSeCoupeQuEntreSesGroupes) {
    GtkWindow* principale = quorlin::essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    ASSERT_TRUE(attendre_journal("en attente")) << journal();
    ASSERT_TRUE(quorlin::essais::redimensionner(principale, 1024, 640));
    const std::string fixe = "7K2P-9QXD-AM8T-1ZRB-H6WN-3FJC";
    {
        auto& e2e = *programme.application->e2e;
        std::lock_guard verrou(e2e.verrou_liaison);
        ASSERT_TRUE(e2e.attente);
        e2e.attente->client.secretLiaison = liaison::decoder_code_liaison(fixe);
        ASSERT_TRUE(e2e.attente->client.secretLiaison);
    }
    programme.fenetres->emettre("essai_code", nlohmann::json(fixe).dump());
    ASSERT_TRUE(attendre_journal("coupes aucune ; lignes true")) << journal();
    capturer_perso("perso-code-liaison");
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::e2e::essais
