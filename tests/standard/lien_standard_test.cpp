#include "standard/lien_standard.hpp"

#include "coffre/comptes.hpp"
#include "faux/attente.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "poste_essai.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorlin::standard::lien_standard {
namespace {

using namespace std::chrono_literals;
using faux::PontEnregistreur;

TEST(LienStandard, RequeteDuReleve) {
    struct Cas {
        std::optional<std::string> curseur, organisation, appareil;
        std::uint8_t attendre;
        std::string_view attendue;
    };
    const Cas cas[] = {
        {std::nullopt, std::nullopt, std::nullopt, 0, "attendre=0&limite=200"},
        {std::nullopt, std::nullopt, std::nullopt, 40, "attendre=25&limite=200"},
        {"c 1/2", "org&x", "0123456789abcdef", 25,
         "apres=c+1%2F2&attendre=25&limite=200&organisation=org%26x&appareil=0123456789abcdef"},
        // An identifier of 7 characters is not sent.
        {"c", std::nullopt, "abcdefg", 0, "apres=c&attendre=0&limite=200"},
    };
    for (const auto& c : cas)
        EXPECT_EQ(requete_messages(c.curseur, c.organisation, c.appareil, c.attendre), c.attendue);
}

TEST(LienStandard, DelaisApresErreur) {
    using Erreur = client_standard::ErreurStandard;
    struct Pas {
        std::optional<std::uint16_t> statut;
        bool organisation;
        std::chrono::seconds attente;
    };
    // The back-off doubles after every error, whatever its kind, up to 120 s.
    const Pas suite[] = {
        {std::nullopt, false, 5s}, {500, false, 10s}, {401, false, 600s}, {503, false, 40s},
        {404, false, 900s},        {429, false, 60s}, {403, false, 120s}, {403, true, 600s},
        {502, false, 120s},
    };
    EtatReleve etat;
    for (const auto& p : suite) {
        SCOPED_TRACE(p.statut.value_or(0));
        EXPECT_EQ(delai_apres_erreur(etat, Erreur{"x", p.statut}, p.organisation), p.attente);
    }
    EXPECT_EQ(etat.delai_erreur, 120s);
}

MessagePoste message(std::string id, std::string fil, std::string auteur, std::optional<std::string> signature = {}) {
    MessagePoste m;
    m.id = std::move(id);
    m.fil = std::move(fil);
    m.lu = false;
    m.auteur.libelle = std::move(auteur);
    m.auteur.signature = std::move(signature);
    m.texte = "t";
    return m;
}

TEST(LienStandard, TexteDeLaNotification) {
    auto vocal = message("v", "f", "Ana");
    vocal.genre = "vocal";
    vocal.vocal = standard::modeles::messages::VocalMessage{};
    auto messagerie = vocal;
    messagerie.vocal->messagerie = true;
    struct Cas {
        std::vector<MessagePoste> messages;
        std::string_view texte;
    };
    const Cas cas[] = {
        {{message("1", "f", "Ana")}, "De Ana"},
        {{message("1", "f", "Ana", "Dr Ana B.")}, "De Dr Ana B."},
        {{message("1", "f", "Ana", " \u00a0")}, "De Ana"},
        {{vocal}, "De Ana : message vocal"},
        {{messagerie}, "Message vocal de Ana"},
        {{message("1", "f", "Ana"), message("2", "f", "Ana")}, "2 messages de Ana"},
        {{message("1", "f", "Zoé"), message("2", "f", "Bob"), message("3", "f", "Ana"), message("4", "f", "Eve")},
         "4 messages de Ana, Bob, Eve"},
    };
    for (const auto& c : cas) EXPECT_EQ(texte_notification(c.messages), c.texte);
}

struct LienEssai : ::testing::Test, faux::CoeurEssai {
    std::vector<PontEnregistreur::Notification> notifications() { return pont->notifications(); }
    void appliquer(std::vector<MessagePoste> messages, const std::string& organisation = "") {
        notifier_nouveaux_messages(*coeur, appliquer_releve_messages(*coeur, std::nullopt, "c", std::move(messages),
                                                                     organisation));
    }
};

TEST_F(LienEssai, PremierReleveDeChaqueOrganisationSansNotification) {
    // Unread at the switchboard before start: kept, counted, not notified.
    appliquer({message("a", "f1", "Ana")});
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(pont->etats().size(), 0u);
    appliquer({message("b", "f1", "Bob")});
    EXPECT_EQ(notifications(), (std::vector<PontEnregistreur::Notification>{{"f1", "Nouveau message", "De Bob"}}));

    // An organisation polled for the first time brings its backlog: not news either.
    appliquer({message("c1", "f2", "Cy"), message("c2", "f2", "Cy")}, "org-2");
    EXPECT_EQ(notifications().size(), 1u);
    appliquer({message("c3", "f2", "Cy")}, "org-2");
    EXPECT_EQ(notifications().size(), 2u);
    std::lock_guard verrou(coeur->verrou);
    const auto& lien = coeur->etat.lien;
    EXPECT_EQ(lien.messages_poste.size(), 5u);
    EXPECT_EQ(lien.revision_messages_poste, 4u);
    EXPECT_EQ(lien.curseurs_messages, (std::map<std::string, std::string>{{"", "c"}, {"org-2", "c"}}));
    EXPECT_EQ(lien.fil_notifie, "f2");
}

TEST_F(LienEssai, FilAfficheAuPremierPlan) {
    appliquer({});
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.lien.messagerie_poste_visible = true;
        coeur->etat.lien.fil_affiche = "vu";
    }
    // The page has not said the window has the focus yet: the thread shown is notified too.
    appliquer({message("a0", "vu", "Ana")});
    EXPECT_EQ(notifications(), (std::vector<PontEnregistreur::Notification>{{"vu", "Nouveau message", "De Ana"}}));
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.lien.fenetre_active = true;
    }
    // The thread shown, the window focused: nothing to notify.
    appliquer({message("a", "vu", "Ana")});
    EXPECT_EQ(notifications().size(), 1u);
    appliquer({message("b", "vu", "Ana"), message("c", "autre", "Bob")});
    EXPECT_EQ(notifications().back(), (PontEnregistreur::Notification{"autre", "Nouveau message", "De Bob"}));
    EXPECT_EQ(notifications().size(), 2u);
    // Not focused: every new message, and the notified thread follows.
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.lien.fenetre_active = false;
    }
    appliquer({message("d", "vu", "Ana")});
    EXPECT_EQ(notifications().back(), (PontEnregistreur::Notification{"vu", "Nouveau message", "De Ana"}));
    std::lock_guard verrou(coeur->verrou);
    EXPECT_EQ(coeur->etat.lien.fil_notifie, "vu");
}

TEST_F(LienEssai, ReglageSansNotification) {
    appliquer({});
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.reglages.notifications = false;
    }
    appliquer({message("a", "f", "Ana")});
    EXPECT_TRUE(notifications().empty());
    std::lock_guard verrou(coeur->verrou);
    EXPECT_EQ(coeur->etat.lien.fil_notifie, "f");
}

TEST_F(LienEssai, OrganisationsAReleverAPart) {
    EXPECT_TRUE(lister_organisations_messages(*coeur).empty());
    {
        std::lock_guard verrou(coeur->verrou);
        auto& lien = coeur->etat.lien;
        lien.organisation_poste = "propre";
        lien.presence = coeur::coeur::Presence{};
        lien.presence->organisations = std::vector<std::string>{"propre"};
    }
    // Only its own organisation: no extra poll.
    EXPECT_TRUE(lister_organisations_messages(*coeur).empty());
    {
        std::lock_guard verrou(coeur->verrou);
        auto& lien = coeur->etat.lien;
        lien.presence->organisations = std::vector<std::string>{"b", "propre"};
        lien.annuaire = standard::modeles::annuaire::AnnuairePostes{};
        lien.annuaire->cabinets.resize(2);
        lien.annuaire->cabinets[0].organisation = "a";
        lien.annuaire->cabinets[1].organisation = "b";
    }
    EXPECT_EQ(lister_organisations_messages(*coeur), (std::vector<std::string>{"b", "a"}));

    // A feed naming a hundred organisations: each is polled apart.
    {
        std::lock_guard verrou(coeur->verrou);
        auto& organisations = coeur->etat.lien.presence->organisations;
        organisations.clear();
        for (int i = 0; i < 100; ++i) organisations.push_back("o" + std::to_string(i));
    }
    const auto relevees = lister_organisations_messages(*coeur);
    ASSERT_EQ(relevees.size(), 102u);
    EXPECT_EQ(relevees.front(), "o0");
    EXPECT_EQ(relevees.back(), "b");
    // Their polls share one short client.
    EXPECT_EQ(preparer_releve(*coeur, true).client_court, preparer_releve(*coeur, true).client_court);
}


// ---- Against the fake switchboard -----------------------------------------------------------

using Json = faux::Standard::Json;

const auto& COMPTE = essais::COMPTE_POSTE;

Json message_json(const std::string& id, const std::string& curseur, const std::string& auteur, bool lu = false) {
    return Json{{"id", id}, {"fil", "fil-" + auteur}, {"auteur", {{"libelle", auteur}}}, {"texte", "t"},
                {"envoyeLe", "2026-12-14T08:00:00Z"}, {"lu", lu}, {"curseur", curseur}};
}

struct BancLien : faux::CoeurEssai {
    faux::Standard standard;
    EtatReleve releve;
    BancLien() {
        essais::joindre_standard(standard);
        (void)coffre::comptes::ecrire_compte_standard(*coffre, COMPTE);
        releve = preparer_releve(*coeur);
    }
    void messages(Json propres) {
        standard.commander({{"commande", "donnee"}, {"nom", "messages"}, {"valeur", {{"", std::move(propres)}}}});
    }
    void incident(int statut, Json corps = Json::object()) {
        standard.incident({{"chemin", "/postes/messages"}, {"statut", statut}, {"corps", corps.dump()}});
    }
    void premier_plan(bool visible, std::optional<std::string> curseur = {}) {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.lien.messagerie_poste_visible = visible;
        if (curseur) coeur->etat.lien.curseurs_messages[""] = *curseur;
    }
    // Empty when the relay has received nothing.
    std::string derniere_requete() {
        const auto requetes = standard.requetes();
        return requetes.empty() ? std::string() : requetes.back().value("requete", "");
    }
    // The polls of the messages the relay received so far; waiting for the relay to hold one
    // is waiting for their number to grow.
    std::size_t releves() {
        std::size_t n = 0;
        for (const auto& r : standard.requetes()) n += r.value("chemin", "") == "/postes/messages";
        return n;
    }
    void attendre_releves(std::size_t nombre) { (void)essais::attendre_que([&] { return releves() >= nombre; }); }
    template <class F>
    auto lire(F f) {
        std::lock_guard verrou(coeur->verrou);
        return f(coeur->etat.lien);
    }
};

TEST(LienStandardReel, NonRelieAttendUneMinute) {
    faux::CoeurEssai banc;
    auto releve = preparer_releve(*banc.coeur);
    EXPECT_EQ(passe_lien(banc.coeur, releve), 60s);
}

TEST(LienStandardReel, CalendrierDesReleves) {
    BancLien banc;
    banc.messages(Json::array({message_json("m1", "c1", "Ana")}));
    // In the background: a short poll, then 45 s.
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 45s);
    EXPECT_EQ(banc.derniere_requete().substr(0, 19), "attendre=0&limite=2");
    // In the foreground with a cursor: held open, and answered at once with nothing new on this
    // clock: the 5 s pause.
    banc.premier_plan(true);
    banc.incident(200, Json{{"messages", Json::array()}, {"curseur", "c1"}});
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 5s);
    EXPECT_TRUE(banc.derniere_requete().starts_with("apres=c1&attendre=25&limite=200"));

    // The failures' table, then a success that resets the back-off.
    struct Pas {
        int statut;
        Json corps;
        std::chrono::milliseconds attente;
    };
    const Pas pas[] = {
        {500, Json::object(), 5s},
        {503, Json::object(), 10s},
        {401, Json{{"erreur", "poste inconnu"}}, 600s},
        {404, Json::object(), 900s},
        {429, Json::object(), 60s},
        {502, Json::object(), 120s},
    };
    for (const auto& p : pas) {
        SCOPED_TRACE(p.statut);
        banc.incident(p.statut, p.corps);
        EXPECT_EQ(passe_lien(banc.coeur, banc.releve), p.attente);
    }
    EXPECT_FALSE(banc.lire([](auto& l) { return l.messagerie_poste_disponible; }));
    EXPECT_EQ(banc.lire([](auto& l) { return l.erreur_messagerie_poste; }), "Le standard a répondu 502.");
    EXPECT_TRUE(banc.releve.injoignable);

    banc.messages(Json::array({message_json("m1", "c1", "Ana"), message_json("m2", "c2", "Bob")}));
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 0ms);
    EXPECT_FALSE(banc.releve.injoignable);
    EXPECT_TRUE(banc.lire([](auto& l) { return l.messagerie_poste_disponible && !l.erreur_messagerie_poste; }));
    banc.incident(500);
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 5s);
}

TEST(LienStandardReel, RefusDeLOccupantSansAttente) {
    BancLien banc;
    // The switchboard ends the occupant session, not the station: the next turn comes at once.
    client_standard::definir_jeton_occupant(COMPTE.utilisateur, std::string(16, 'j'));
    banc.incident(401, Json{{"motif", "occupant_expire"}});
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 0ms);
    EXPECT_EQ(banc.releve.delai_erreur, 5s);
    EXPECT_FALSE(client_standard::lire_jeton_occupant(COMPTE.utilisateur));
    // Without a session to end, the same refusal is an error like any other, with its wait, turn
    // after turn.
    for (int tour = 0; tour < 3; ++tour) {
        banc.incident(401, Json{{"motif", "occupant_expire"}});
        EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 600s) << tour;
    }
}

TEST(LienStandardReel, SansCurseurPasDeRelanceImmediate) {
    BancLien banc;
    banc.premier_plan(true);
    // A relay that names no cursor: the view being shown does not have the station ask again at once.
    banc.incident(200, Json{{"messages", Json::array()}});
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 5s);
    // With a cursor the relay holds the next poll open, which follows at once.
    banc.incident(200, Json{{"messages", Json::array()}, {"curseur", "c1"}});
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 0ms);
}

TEST(LienStandardReel, ReponseTropGrandeRefusee) {
    BancLien banc;
    banc.standard.incident({{"chemin", "/postes/messages"}, {"statut", 200}, {"taille", 6 << 20}});
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 5s);
    EXPECT_EQ(banc.lire([](auto& l) { return l.erreur_messagerie_poste; }), std::string(client_standard::INJOIGNABLE));
    EXPECT_TRUE(banc.releve.injoignable);
}

TEST(LienStandardReel, AttenteTenueFinieParUnNouveauMessage) {
    BancLien banc;
    banc.premier_plan(true, "c0");
    const auto tenue = banc.releves() + 1;
    std::thread arrivee([&] {
        banc.attendre_releves(tenue);
        banc.messages(Json::array({message_json("m1", "c1", "Ana")}));
    });
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 0ms);
    arrivee.join();
    EXPECT_EQ(banc.lire([](auto& l) { return l.curseurs_messages.at(""); }), "c1");
    EXPECT_EQ(banc.lire([](auto& l) { return l.messages_poste.size(); }), 1u);
}

TEST(LienStandardReel, ReveilEtArretFinissentLAttente) {
    BancLien banc;
    banc.premier_plan(true, "c0");
    // A wake-up while the poll is held abandons it; the next turn starts at once.
    const auto tenue = banc.releves() + 1;
    std::thread reveil([&] {
        banc.attendre_releves(tenue);
        banc.coeur->signal_lien_standard.reveiller();
    });
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 0ms);
    reveil.join();
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 20s);
    // A wake-up given while the task is busy is kept for its next wait.
    banc.coeur->signal_lien_standard.reveiller();
    EXPECT_TRUE(banc.coeur->signal_lien_standard.attendre_pour(essais::ATTENTE_MAX));

    // The orderly stop ends the task, held poll and all.
    std::atomic<bool> finie = false;
    const auto suivante = banc.releves() + 1;
    banc.coeur->taches.lancer([coeur = banc.coeur, &finie] {
        tache_lien_standard(coeur);
        finie = true;
    });
    banc.attendre_releves(suivante);
    coeur::coeur::arreter_taches(*banc.coeur);
    EXPECT_TRUE(banc.coeur->taches.attendre_fin(essais::ATTENTE_MAX));
    EXPECT_TRUE(finie);
}

// Every organisation's poll is held by the relay at the same time as the others: a message for
// one arrives while the polls of all the others are still held, however many there are.
TEST(LienStandardReel, ChaqueOrganisationRelevee) {
    BancLien banc;
    constexpr int ORGANISATIONS = 12;
    Json parOrganisation = Json::object();
    parOrganisation[""] = Json::array();
    {
        std::lock_guard verrou(banc.coeur->verrou);
        auto& lien = banc.coeur->etat.lien;
        lien.presence = coeur::coeur::Presence{};
        lien.messagerie_poste_visible = true;
        for (int i = 0; i < ORGANISATIONS; ++i) {
            const auto o = "o" + std::to_string(i);
            lien.presence->organisations.push_back(o);
            lien.curseurs_messages[o] = "c0";
            parOrganisation[o] = Json::array();
        }
    }
    banc.standard.commander({{"commande", "donnee"}, {"nom", "messages"}, {"valeur", parOrganisation}});
    // The polls of each organisation the relay received.
    const auto releves_par_organisation = [&] {
        std::map<std::string, int> n;
        for (const auto& r : banc.standard.requetes()) {
            const std::string requete = r.value("requete", "");
            const auto o = requete.find("organisation=");
            if (r.value("chemin", "") == "/postes/messages" && o != std::string::npos)
                ++n[requete.substr(o + 13, requete.find('&', o) - o - 13)];
        }
        return n;
    };
    // The station's own poll, answered at once without a cursor, starts the organisations' polls;
    // the relay holds each of them, nothing being new.
    (void)passe_lien(banc.coeur, banc.releve);
    ASSERT_TRUE(essais::attendre_que([&] { return releves_par_organisation().size() == ORGANISATIONS; }))
        << Json(releves_par_organisation()).dump();

    for (const char* o : {"o0", "o8"}) parOrganisation[o] = Json::array({message_json(std::string("m-") + o, "c1", "Ana")});
    banc.standard.commander({{"commande", "donnee"}, {"nom", "messages"}, {"valeur", parOrganisation}});
    ASSERT_TRUE(essais::attendre_que([&] { return banc.lire([](auto& l) { return l.messages_poste.size() == 2; }); }));
    // Meanwhile no other organisation's poll has come to its end.
    const auto releves = releves_par_organisation();
    for (const auto& [organisation, nombre] : releves)
        if (organisation != "o0" && organisation != "o8") {
            EXPECT_EQ(nombre, 1) << organisation;
        }
    EXPECT_EQ(banc.lire([](auto& l) { return l.organisations_relevees.size(); }), static_cast<std::size_t>(ORGANISATIONS));
    coeur::coeur::arreter_taches(*banc.coeur);
    EXPECT_TRUE(banc.coeur->taches.attendre_fin(essais::ATTENTE_MAX));
    EXPECT_TRUE(banc.lire([](auto& l) { return l.organisations_relevees.empty(); }));
}

TEST(LienStandardReel, CinqCentsGardesEtUneNotification) {
    BancLien banc;
    {
        std::lock_guard verrou(banc.coeur->verrou);
        auto& lien = banc.coeur->etat.lien;
        for (int i = 0; i < 500; ++i) {
            MessagePoste m = message(std::string("g").append(std::to_string(1000 + i)), "f", "Vieux");
            m.envoyeLe = "2026-01-01T00:00:00Z";
            m.curseur = std::string("a").append(std::to_string(1000 + i));
            m.lu = true;
            lien.messages_poste.push_back(m);
        }
        lien.releves_appliques.insert("");
    }
    auto a_moi = message_json("n4", "c4", "Moi");
    a_moi["auteur"]["moi"] = true;
    banc.messages(Json::array({message_json("g1000", "c0", "Vieux", true), message_json("n1", "c1", "Zoé"),
                               message_json("n2", "c2", "Bob"), message_json("n3", "c3", "Ana"), a_moi}));
    EXPECT_EQ(passe_lien(banc.coeur, banc.releve), 45s);
    EXPECT_EQ(banc.pont->notifications(),
              (std::vector<PontEnregistreur::Notification>{{"fil-Ana", "Nouveau message", "3 messages de Ana, Bob, Zoé"}}));
    const auto ids = banc.lire([](auto& l) {
        std::vector<std::string> v;
        for (const auto& m : l.messages_poste) v.push_back(m.id);
        return v;
    });
    ASSERT_EQ(ids.size(), 500u);
    // The four new ones come last, in their time order, behind the kept one they updated, and
    // push the oldest out.
    EXPECT_EQ(std::vector<std::string>(ids.end() - 5, ids.end()),
              (std::vector<std::string>{"g1000", "n1", "n2", "n3", "n4"}));
    EXPECT_EQ(ids.front(), "g1005");
    EXPECT_EQ(banc.lire([](auto& l) { return l.revision_messages_poste; }), 1u);
}

}  // namespace
}  // namespace quorlin::standard::lien_standard
