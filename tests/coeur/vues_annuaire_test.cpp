/*
 * Exercises the directory views by building a core state in memory, passing it to a view function
 * and comparing the result. The small builders supply the input: a directory, and a standard
 * address whose host every expected SIP number reuses. Presence is added per test by filling the
 * link's presence feed, which then overrides what the directory says about a poste. Several checks
 * compare the whole JSON text, so key order and the choice between a null and an omitted key are
 * part of what is pinned. Most tests start from a fresh state, but the partial recalculation test
 * carries one state through a sequence of changes whose order matters.
 */
#include "coeur/vues_annuaire.hpp"

#include <gtest/gtest.h>

#include "commun/json_texte.hpp"

#include <functional>
#include <memory>

namespace quorlin::coeur::vues_annuaire {
namespace {

using standard::modeles::annuaire::CabinetAnnuaire;
using standard::modeles::annuaire::ContactAnnuaire;
using standard::modeles::annuaire::LigneSortante;
using standard::modeles::annuaire::MembreAnnuaire;
using standard::modeles::annuaire::PosteAnnuaire;
using standard::modeles::annuaire::SortiePoste;

// Every poste starts reachable, so a false in a result can only have come from presence.
PosteAnnuaire poste(std::string nom, std::string cible, std::vector<std::string> agences = {}) {
    PosteAnnuaire p;
    p.nom = std::move(nom);
    p.cible = std::move(cible);
    p.agences = std::move(agences);
    p.joignable = true;
    return p;
}

coeur::EtatCoeur etat_avec(std::vector<CabinetAnnuaire> cabinets, std::vector<ContactAnnuaire> contacts = {}) {
    coeur::EtatCoeur etat;
    etat.adresse_standard = "sip:201@PBX.Example;transport=tls";
    etat.lien.annuaire.emplace();
    etat.lien.annuaire->cabinets = std::move(cabinets);
    etat.lien.annuaire->contacts = std::move(contacts);
    return etat;
}

CabinetAnnuaire cabinet(std::string nom, std::optional<std::string> organisation = std::nullopt,
                        std::optional<std::string> nox = std::nullopt) {
    CabinetAnnuaire c;
    c.cabinet = std::move(nom);
    c.organisation = std::move(organisation);
    c.nox = std::move(nox);
    return c;
}

std::vector<std::string> noms(const std::vector<Destinataire>& liste) {
    std::vector<std::string> sortie;
    for (const auto& d : liste) sortie.push_back(d.nom);
    return sortie;
}

TEST(VuesAnnuaire, PostesTriesParNomPuisContacts) {
    auto c = cabinet("Cabinet Hoarau", "hoarau");
    // The postes are given out of order so that the result shows the sort, and two names differ
    // only by case.
    c.postes = {poste("bernard", "103"), poste("Alice", "101", {"Nord", "Sud"}), poste("alice", "102"),
                poste("Émile", "104")};
    ContactAnnuaire sans_cible;
    sans_cible.nom = "Sans cible";
    ContactAnnuaire contact;
    contact.nom = "Plombier";
    contact.cible = "contact-9";
    contact.cabinet = "Cabinet Hoarau";
    auto etat = etat_avec({c}, {sans_cible, contact});

    const auto liste = destinataires_standard(etat);
    // Six inputs give five entries: the contact without a cible has nothing to dial and is left
    // out. Contacts follow the postes.
    EXPECT_EQ(noms(liste), (std::vector<std::string>{"Alice", "alice", "bernard", "Émile", "Plombier"}));
    // The two agencies are joined with a comma and a space into one text. With no presence feed
    // there is no statut key at all.
    EXPECT_EQ(commun::json::ecrire(liste[0]),
              R"({"nom":"Alice","numero":"sip:101@pbx.example","genre":"poste","agence":"Nord, Sud",)"
              R"("groupe":"Cabinet Hoarau","organisation":"hoarau","joignable":true})");
    // The contact names the same cabinet as the postes, yet its entry carries neither that
    // cabinet's organisation nor a joignable key.
    EXPECT_EQ(commun::json::ecrire(liste[4]),
              R"({"nom":"Plombier","numero":"sip:contact-9@pbx.example","genre":"contact","groupe":"Cabinet Hoarau"})");
}

TEST(VuesAnnuaire, AgenceDUnContact) {
    struct Cas {
        std::optional<std::string> fonction;
        std::vector<standard::modeles::annuaire::NumeroContact> numeros;
        std::optional<std::string> attendu;
    };
    // Only the first number's label is used. In the fourth row that label is empty, and "Mobile"
    // on the second number does not replace it, so the result is nothing. The separator appears
    // only when both the function and the label are there.
    const Cas cas[] = {
        {"Syndic", {{"Bureau", "0262"}, {"Mobile", "0692"}}, "Syndic \u00B7 Bureau"},
        {"Syndic", {{"", "0262"}}, "Syndic"},
        {std::nullopt, {{"Bureau", "0262"}}, "Bureau"},
        {std::nullopt, {{"", "0262"}, {"Mobile", "0692"}}, std::nullopt},
        {std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.attendu.value_or("(aucune)"));
        ContactAnnuaire contact;
        contact.nom = "X";
        contact.cible = "contact-1";
        contact.fonction = c.fonction;
        contact.numeros = c.numeros;
        const auto liste = destinataires_standard(etat_avec({}, {contact}));
        ASSERT_EQ(liste.size(), 1u);
        EXPECT_EQ(liste[0].agence, c.attendu);
    }
}

TEST(VuesAnnuaire, PresenceDonneJoignableEtStatut) {
    auto c = cabinet("C");
    c.postes = {poste("A", "101"), poste("B", "102"), poste("C", "103"), poste("D", "104"), poste("E", "105")};
    auto etat = etat_avec({c});
    etat.lien.presence.emplace();
    const auto presence = [](std::string id, std::string etat_poste, std::string libelle,
                             std::optional<std::string> ton = std::nullopt) {
        coeur::PresencePoste p;
        p.id = std::move(id);
        p.etat = std::move(etat_poste);
        p.libelleEtat = std::move(libelle);
        p.statut.ton = std::move(ton);
        return p;
    };
    // 101 is listed twice and the first entry wins, so A shows "En ligne" and not "Ignoré". 105 is
    // left out to test a poste that the feed does not mention.
    etat.lien.presence->postes = {presence("101", "en_appel", " En ligne "), presence("102", "hors_ligne", "   "),
                                  presence("103", "ne_pas_deranger", "Occupé", "attention"),
                                  presence("104", "absent", "Absent"), presence("101", "disponible", "Ignoré")};
    const auto liste = destinataires_standard(etat);
    // The label's outer spaces are trimmed, and the tone "info" is worked out for en_appel because
    // the feed gave none. Inside statut, missing values are written as null.
    EXPECT_EQ(commun::json::ecrire(liste[0]),
              R"({"nom":"A","numero":"sip:101@pbx.example","genre":"poste","groupe":"C","joignable":true,)"
              R"("statut":{"libelle":"En ligne","ton":"info","note":null,"jusqua":null,"avertissement":null}})");
    // Offline in the feed overrides the directory's true, and a label made only of spaces gives no
    // status.
    EXPECT_EQ(liste[1].joignable, false);
    EXPECT_EQ(liste[1].statut, std::nullopt);
    EXPECT_EQ(liste[2].statut->ton, "attention");
    // 103 arrived with its own tone, while 104 came without one and gets "attention" for being
    // absent.
    EXPECT_EQ(liste[3].statut->ton, "attention");
    EXPECT_EQ(liste[4].joignable, true);  // no presence: the directory's own flag
    EXPECT_EQ(liste[4].statut, std::nullopt);
}

TEST(VuesAnnuaire, MembresTriesEtPresence) {
    auto c = cabinet("C", "org");
    MembreAnnuaire sans_poste{"m2", "zoé", std::nullopt, true};
    MembreAnnuaire avec_poste{"m1", "Yann", "110", true};
    c.membres = {sans_poste, avec_poste};
    auto etat = etat_avec({c});
    etat.lien.presence.emplace();
    etat.lien.presence->postes.push_back([] { coeur::PresencePoste v; v.id = "110"; v.etat = "hors_ligne"; return v; }());
    // Yann's poste 110 is offline, so his directory flag of true becomes false. The member without
    // a poste keeps the directory's flag, and his numero is written as null, not omitted.
    EXPECT_EQ(commun::json::ecrire(membres_annuaire(etat)),
              R"([{"id":"m1","nom":"Yann","cabinet":"C","organisation":"org","numero":"sip:110@pbx.example","joignable":false},)"
              R"({"id":"m2","nom":"zoé","cabinet":"C","organisation":"org","numero":null,"joignable":true}])");
}

// After a presence poll the part keeps what it took from the directory and only sets each one's
// reachability and status again: it must read exactly as a part worked out from nothing.
TEST(VuesAnnuaire, PartieApresPresenceCommeUnCalculComplet) {
    // The quotes in this name and in a member's name make JSON escaping matter: the text held in
    // the part must match a fresh encoding byte for byte.
    auto c = cabinet("Cabinet \"Nord\"", "org");
    c.postes = {poste("Bé", "101"), poste("alice", "102"), poste("Zed", "103")};
    // m1 starts unreachable and m3 has no poste, so presence has to raise one flag and leave the
    // other alone.
    c.membres = {MembreAnnuaire{"m1", "Zoé \"Z\"", "101", false}, MembreAnnuaire{"m2", "anne", "102", true},
                 MembreAnnuaire{"m3", "Sans poste", std::nullopt, true}, MembreAnnuaire{"m4", "Éric", "103", true}};
    ContactAnnuaire contact;
    contact.nom = "Plombier";
    // Same cible as the poste "alice", so both calculations must also agree on how presence for
    // 102 treats a contact.
    contact.cible = "102";
    auto etat = etat_avec({c, cabinet("Vide")}, {contact});
    const auto presence = [](std::string id, std::string etat_poste, std::string libelle) {
        coeur::PresencePoste p;
        p.id = std::move(id);
        p.etat = std::move(etat_poste);
        p.libelleEtat = std::move(libelle);
        return p;
    };
    struct Cas {
        std::string nom;
        std::function<void(coeur::EtatCoeur&)> changer;
        bool meme_annuaire = true;
    };
    // The steps build on each other and cannot be reordered: the second writes postes[0], which
    // exists only because the first filled the feed. After the third, the feed reads 101 offline,
    // 102 offline, 101 available, 103 in a call.
    const Cas cas[] = {
        {"flux arrivé", [&](auto& e) { e.lien.presence.emplace().postes = {presence("101", "disponible", "Là")}; }},
        {"poste hors ligne", [&](auto& e) { e.lien.presence->postes[0] = presence("101", "hors_ligne", "Parti"); }},
        {"autres postes, un id deux fois",
         [&](auto& e) {
             e.lien.presence->postes.push_back(presence("102", "hors_ligne", ""));
             e.lien.presence->postes.push_back(presence("101", "disponible", "Ignoré"));
             e.lien.presence->postes.push_back(presence("103", "en_appel", " En ligne "));
         }},
        {"flux vidé", [](auto& e) { e.lien.presence->postes.clear(); }},
        {"flux retiré", [](auto& e) { e.lien.presence.reset(); }},
        {"membre renommé", [](auto& e) { e.lien.annuaire->cabinets[0].membres[1].nom = "Ada"; }, false},
        {"flux revenu", [&](auto& e) { e.lien.presence.emplace().postes = {presence("102", "hors_ligne", "Parti")}; }},
    };
    auto precedente = std::make_shared<PartieAnnuaire>(calculer_partie_annuaire(etat));
    for (const auto& cas_ : cas) {
        SCOPED_TRACE(cas_.nom);
        cas_.changer(etat);
        auto partie = calculer_partie_annuaire(etat);
        // The base must compare equal while only presence moves, and differ once a member is
        // renamed.
        EXPECT_EQ(partie.base == precedente->base, cas_.meme_annuaire);
        std::string complet;
        commun::json::ecrire_dans(complet, membres_annuaire(etat));
        EXPECT_EQ(partie.membres_json, complet);
        EXPECT_EQ(partie.membres, membres_annuaire(etat));
        EXPECT_EQ(partie.destinataires, destinataires_standard(etat));
        EXPECT_TRUE(partie_a_jour(partie, etat));
        // Moved only after all the checks, since partie is unusable afterwards; the next step
        // compares its base with this one.
        precedente = std::make_shared<PartieAnnuaire>(std::move(partie));
    }
}

TEST(VuesAnnuaire, SansAdresseDuStandardRien) {
    auto c = cabinet("C");
    c.postes = {poste("A", "101")};
    c.membres = {MembreAnnuaire{"m", "M", "1", true}};
    // One case has no address and the other has one without a host. Neither can complete a number,
    // so both lists are empty although the directory has entries.
    for (std::optional<std::string> adresse : {std::optional<std::string>{}, std::optional<std::string>{"tel:201"}}) {
        auto etat = etat_avec({c});
        etat.adresse_standard = adresse;
        EXPECT_TRUE(destinataires_standard(etat).empty());
        EXPECT_TRUE(membres_annuaire(etat).empty());
    }
}

TEST(VuesAnnuaire, NumeroNox) {
    struct Cas {
        std::string nom;
        std::vector<CabinetAnnuaire> cabinets;
        bool annuaire;
        std::optional<std::string> organisation;
        std::string reglage;
        std::optional<std::string> attendu;
    };
    // A given organisation selects its cabinet; without one, a cabinet is used only when it is
    // alone. Otherwise the trimmed setting applies, and a blank setting gives nothing. So "z"
    // falls back to "9" even though a single cabinet exists. A named nox becomes a SIP address,
    // while "0262 11" is returned as written.
    const Cas cas[] = {
        {"un cabinet, nox nommé", {cabinet("C", "o", "nox-1")}, true, std::nullopt, "0262", "sip:nox-1@pbx.example"},
        {"un cabinet, nox chiffré", {cabinet("C", "o", "0262 11")}, true, std::nullopt, "0262", "0262 11"},
        {"deux cabinets sans organisation", {cabinet("A", "a", "1"), cabinet("B", "b", "2")}, true, std::nullopt,
         "  0262 99 ", "0262 99"},
        {"deux cabinets, réglage vide", {cabinet("A", "a", "1"), cabinet("B", "b", "2")}, true, std::nullopt, "  ",
         std::nullopt},
        {"organisation donnée", {cabinet("A", "a", "1"), cabinet("B", "b", "2")}, true, "b", "", "2"},
        {"organisation inconnue", {cabinet("A", "a", "1")}, true, "z", "9", "9"},
        {"cabinet sans nox", {cabinet("A", "a")}, true, std::nullopt, "9", "9"},
        {"sans annuaire", {}, false, std::nullopt, "9", "9"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto etat = etat_avec(c.cabinets);
        if (!c.annuaire) etat.lien.annuaire.reset();
        etat.reglages.numeroNox = c.reglage;
        EXPECT_EQ(numero_nox(etat, c.organisation), c.attendu);
    }
    // A named nox needs the standard's host, so without the address there is no number.
    auto etat = etat_avec({cabinet("C", "o", "nox-1")});
    etat.adresse_standard.reset();
    EXPECT_EQ(numero_nox(etat, std::nullopt), std::nullopt);
}

TEST(VuesAnnuaire, LigneSortanteChoisie) {
    SortiePoste sortie;
    // With no lines there is nothing to fall back on, so the answer is null even when an
    // identifier is asked for.
    EXPECT_EQ(ligne_sortante_choisie(sortie, "x"), nullptr);
    for (auto id : {"l1", "l2", "l3"}) sortie.lignes.push_back([&] { LigneSortante v; v.etablissement = id; return v; }());
    struct Cas {
        std::optional<std::string> identifiant, par_defaut;
        std::string attendu;
    };
    // The requested line comes first, then the default, then the first in the list. With both
    // unknown, the result is l1.
    const Cas cas[] = {
        {"l3", "l2", "l3"}, {"inconnue", "l2", "l2"}, {std::nullopt, "l2", "l2"},
        {"inconnue", "inconnue", "l1"}, {std::nullopt, std::nullopt, "l1"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.identifiant.value_or("-") + "/" + c.par_defaut.value_or("-"));
        sortie.parDefaut = c.par_defaut;
        EXPECT_EQ(ligne_sortante_choisie(sortie, c.identifiant)->etablissement, c.attendu);
    }
}

TEST(VuesAnnuaire, VuePosteSansAnnuaire) {
    coeur::EtatCoeur etat;
    // Unread: read flag false and written by another station; an unknown flag never counts.
    const std::pair<std::optional<bool>, bool> lus_moi[] = {
        {false, false}, {false, true}, {std::nullopt, false}, {true, false}, {false, false}};
    // Only the first and last rows count as unread, which gives the nonLus of 2 expected below.
    for (const auto& [lu, moi] : lus_moi) {
        coeur::MessagePoste m;
        m.lu = lu;
        m.auteur.moi = moi;
        etat.lien.messages_poste.push_back(m);
    }
    etat.lien.revision_messages_poste = 7;
    // Without a directory, keys stay present as null or empty. The unread count and the revision
    // are still reported while disponible is false.
    EXPECT_EQ(commun::json::ecrire(vue_poste(etat)),
              R"({"versionAnnuaire":null,"sortie":null,"ligneSortante":null,"avertissements":[],"contacts":[],)"
              R"("relaisMedia":null,"filNotifie":null,"filAOuvrir":null,"cabinets":{},)"
              R"("messagerie":{"disponible":false,"nonLus":2,"revision":7,"erreur":null},"occupant":null})");
}

}  // namespace
}  // namespace quorlin::coeur::vues_annuaire
