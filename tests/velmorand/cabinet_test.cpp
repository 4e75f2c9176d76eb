// The office service's client commands against the fake service, through the page's command
// layer: the identification key stored, tested and forgotten; client search, an exchange's thread,
// the office's members as transfer destinations, the caller card, and the identified caller's links.

#include "velmorand/cabinet_faux.hpp"

#include "velmorand/api.hpp"
#include "velmorand/fiche.hpp"
#include "velmorand/identification.hpp"

#include "coeur/actions.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/noms.hpp"
#include "coeur/sauvegardes.hpp"
#include "commandes/cabinet.hpp"
#include "commun/http.hpp"
#include "commun/journaliseur.hpp"
#include "faux/application_faux.hpp"
#include "faux/attente.hpp"
#include "faux/erreur_standard.hpp"
#include "standard/client_standard.hpp"

#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>

namespace quorlin::velmorand::essai {
namespace {

using Reponse = faux::ApplicationFaux::Reponse;

// A reply pairs a success flag with JSON text. This one is a command that resolved with nothing to
// return, which is not the same as a rejection.
const Reponse NUL{true, "null"};

using quorlin::essais::attendre_que;

// The first test searches states, logs and files for this exact text, so it has to be one that
// nothing else would contain.
const std::string CLE = "vk_live_0123456789";

// One history entry has a link relative to the service and the other points to a foreign host, so
// a single client shows both the link that is kept and the link that is dropped.
Json client_connu() {
    return Json::parse(R"({"trouve":true,"client":{"nom":"Payet","prenom":"Léa","agence":"Nord",
        "historique":[{"type":"appel","libelle":"Sinistre auto","id":"ech-1","url":"/echanges/1"},
                      {"libelle":"Ailleurs","id":"ech-2","url":"https://pirate.exemple/x"}],
        "url":"/clients/7"}})");
}

// Adds to the paired bench what the page's commands need: an application bound to the core, a
// general client and the identification settings. Pairing is left to each test, because the
// identification key works without it.
struct Cabinet : Banc {
    faux::ApplicationFaux page;

    void SetUp() override {
        // Comes first because it installs the configuration that names the fake's certificate
        // file, before the client below is built.
        Banc::SetUp();
        page.application.coeur = essai.coeur;
        // The core's general client, as built at start, trusting the fake's certificate.
        commun::http::ConfigurationClient configuration;
        // Two seconds lies between the delays scripted below: an answer held back for 1000 ms
        // still arrives, and one held back for 3000 ms ends as "délai dépassé".
        configuration.delai_total = std::chrono::seconds(2);
        configuration.delai_connexion = std::chrono::seconds(2);
        standard::client_standard::appliquer_agent_utilisateur(configuration);
        essai.coeur->client_http = *commun::http::Client::creer(configuration);
        std::lock_guard verrou(essai.coeur->verrou);
        essai.coeur->etat.reglages.adresseIdentification = service.origine();
        // National numbers are completed with this prefix in place of their leading 0, so
        // 0692123456 is looked up as +262692123456.
        essai.coeur->etat.reglages.indicatif = "+262";
    }
    Reponse commande(const std::string& nom, const Json& arguments = Json::object()) {
        return page.commande(nom, arguments.dump());
    }
    // Tells the fake which key to accept; with nullopt the command is sent without a key field.
    void cle(const std::optional<std::string>& acceptee) {
        service.commander(acceptee ? Json{{"commande", "cle_api"}, {"cle", *acceptee}} : Json{{"commande", "cle_api"}});
    }
    // Counts by prefix, so search, members and threads are included along with the lookup itself,
    // while the paired service's contact requests are not.
    std::size_t requetes_api() {
        std::size_t n = 0;
        for (const auto& r : service.requetes())
            if (r.at("chemin").get<std::string>().starts_with("/api/caller-id")) ++n;
        return n;
    }
};

// Follows one key through its life: absent, malformed, stored, used, refused, forgotten. The steps
// build on each other, so their order matters.
TEST_F(Cabinet, CleEnregistreeTesteeOubliee) {
    commun::journaliseur::installer_journaliseur();
    // Capturing starts before the key is first used, so the search of the log at the end covers
    // the whole test.
    faux::ErreurStandardCapturee journal;
    cle(CLE);
    service.commander({{"commande", "identification"}, {"numero", "+262692123456"}, {"corps", client_connu()}});
    // Without a key the command is rejected before anything is sent, which the count of 0 requests
    // confirms.
    EXPECT_EQ(commande("tester_identification", {{"numero", "0692123456"}}),
              faux::ApplicationFaux::rejet(commandes::cabinet::AUCUNE_CLE));
    EXPECT_EQ(requetes_api(), 0u);

    // A space inside the key is refused, while spaces around it are trimmed: the next call stores
    // the padded key and the vault holds it without its padding.
    EXPECT_EQ(commande("enregistrer_cle_identification", {{"cle", "vk live"}}),
              faux::ApplicationFaux::rejet(identification::CLE_ILLISIBLE));
    ASSERT_EQ(commande("enregistrer_cle_identification", {{"cle", "  " + CLE + "  "}}), NUL);
    EXPECT_EQ(essai.coffre->entrees().at("velmorand-identification"), CLE);
    EXPECT_EQ(essai.pont->etats().back().at("velmorand").at("cleIdentification"), true);

    // A known number: the client as the page shows it, the foreign link dropped.
    const auto trouve = commande("tester_identification", {{"numero", "0692 12 34 56"}});
    ASSERT_TRUE(trouve.first) << trouve.second;
    const auto client = Json::parse(trouve.second);
    EXPECT_EQ(client.at("nom"), "Payet");
    // Relative links are completed with the service's origin. The foreign one loses its url, but
    // its history entry stays.
    EXPECT_EQ(client.at("url"), service.origine() + "/clients/7");
    EXPECT_EQ(client.at("historique").at(0).at("url"), service.origine() + "/echanges/1");
    EXPECT_FALSE(client.at("historique").at(1).contains("url"));
    const auto envoyee = service.requetes().back();
    // The spaces go, the leading 0 becomes +262 and the plus is encoded: 0692 12 34 56 is sent as
    // %2B262692123456.
    EXPECT_EQ(envoyee.at("requete"), "numero=%2B262692123456");
    EXPECT_EQ(envoyee.at("entetes").at("authorization"), "Bearer " + CLE);
    // A number the service does not know resolves to null; only text that is not a number is
    // rejected.
    EXPECT_EQ(commande("tester_identification", {{"numero", "0262000000"}}), NUL);
    EXPECT_EQ(commande("tester_identification", {{"numero", "abc"}}),
              faux::ApplicationFaux::rejet(commandes::cabinet::NUMERO_INVALIDE));

    // Refused, unreadable, unavailable, unreachable: each its own text; the setting off does not stop the test.
    {
        std::lock_guard verrou(essai.coeur->verrou);
        essai.coeur->etat.reglages.identificationAppelant = false;
    }
    struct Cas {
        Json incident;
        std::string texte;
    };
    // A redirect is not followed but counts as an unexpected reply. The cut is scripted twice, so
    // that a second try would not get through either. The delay of 3000 ms outlasts the client's 2
    // seconds.
    const Cas cas[] = {
        {{{"statut", 401}}, "Clé d'API refusée par Velmorand (inconnue ou révoquée)."},
        {{{"statut", 200}, {"corps", "pas du json"}}, "Réponse inattendue de Velmorand."},
        {{{"statut", 302}}, "Réponse inattendue de Velmorand."},
        {{{"statut", 503}}, "Velmorand est momentanément indisponible."},
        {{{"couper", true}, {"fois", 2}}, "Velmorand ne répond pas (Velmorand injoignable)."},
        {{{"delai_ms", 3000}}, "Velmorand ne répond pas (délai dépassé)."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        auto incident = c.incident;
        // The path limits the incident to identification requests.
        incident["chemin"] = "/api/caller-id";
        service.incident(incident);
        EXPECT_EQ(commande("tester_identification", {{"numero", "0692123456"}}), faux::ApplicationFaux::rejet(c.texte));
        // Clears whatever is left of the incident, such as a cut that was not used up, before the
        // next row sets its own.
        service.commander({{"commande", "sans_incident"}});
    }

    // Forgotten: the vault entry goes, the page sees no key, the members go with it.
    {
        std::lock_guard verrou(essai.coeur->verrou);
        // One member is put in by hand, so that the check for an empty list below has something to
        // see removed.
        essai.coeur->etat.destinataires_velmorand.push_back({.nom = "X", .numero = "1", .genre = {}, .agence = {},
                                                             .groupe = {}, .organisation = {}, .transfertsSeulement = false,
                                                             .joignable = {}, .statut = {}});
    }
    // A key made only of spaces is trimmed to nothing, and an empty key means forget. Doing it
    // again further down, with nothing stored, still succeeds.
    ASSERT_EQ(commande("enregistrer_cle_identification", {{"cle", "   "}}), NUL);
    EXPECT_FALSE(essai.coffre->entrees().contains("velmorand-identification"));
    EXPECT_EQ(essai.pont->etats().back().at("velmorand").at("cleIdentification"), false);
    EXPECT_TRUE(lire([](auto& e) { return e.destinataires_velmorand.empty(); }));
    EXPECT_EQ(commande("enregistrer_cle_identification", {{"cle", ""}}), NUL);

    // The key reached the page as a yes or no only; no log line and no file of the data folder,
    // as written or once decrypted, holds it, once all the core keeps is saved.
    (void)coeur::sauvegardes::sauvegarder_reglages(*essai.coeur);
    (void)coeur::sauvegardes::sauvegarder_historique(*essai.coeur);
    (void)coeur::sauvegardes::sauvegarder_cache_noms(*essai.coeur);
    (void)coeur::sauvegardes::sauvegarder_file(*essai.coeur);
    for (const auto& e : essai.pont->etats()) EXPECT_EQ(e.dump().find(CLE), std::string::npos);
    // Shows that the log was really captured; without it, the search for the key on the next line
    // would also pass on an empty capture.
    EXPECT_NE(journal.contenu().find("[quorlin] "), std::string::npos);
    EXPECT_EQ(journal.contenu().find(CLE), std::string::npos);
    // Counted for the same reason: if the folder held no file, the loop would check nothing and
    // still pass.
    std::size_t fichiers = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(essai.racine / "donnees")) {
        if (!f.is_regular_file()) continue;
        ++fichiers;
        SCOPED_TRACE(f.path().string());
        std::ifstream fichier(f.path(), std::ios::binary);
        const std::string brut{std::istreambuf_iterator<char>(fichier), std::istreambuf_iterator<char>()};
        EXPECT_EQ(brut.find(CLE), std::string::npos);
        // The raw search above cannot see inside an encrypted file, so its content is searched
        // again once decrypted. A file that does not decrypt counts as empty here. The name is
        // given relative to the data folder, which also works for files in subfolders.
        const auto clair = essai.lire_chiffre(std::filesystem::relative(f.path(), essai.racine / "donnees").string());
        EXPECT_EQ(clair.value_or("").find(CLE), std::string::npos);
    }
    EXPECT_GT(fichiers, 0u);
}

TEST_F(Cabinet, RechercheEtMembres) {
    cle(CLE);
    EXPECT_EQ(commande("rechercher_clients", {{"q", "Payet"}}), faux::ApplicationFaux::resolu("[]"));
    EXPECT_EQ(requetes_api(), 0u);  // no key stored: nothing sent
    ASSERT_EQ(commande("enregistrer_cle_identification", {{"cle", CLE}}), NUL);

    service.commander({{"commande", "api"}, {"chemin", "/recherche"},
                       {"corps", {{"clients", Json::array({{{"prenom", "Léa"}, {"nom", "Payet"}, {"mobile", "06 92 12 34 56"}}})}}}});
    // Trimmed, this leaves a single letter. The list is empty although the fake is ready to return
    // a client for any search, so such a short query gives no results and no error.
    EXPECT_EQ(commande("rechercher_clients", {{"q", "  l  "}}), faux::ApplicationFaux::resolu("[]"));
    // Outer spaces are trimmed and the inner run of spaces and tab becomes one space, hence
    // "Léa%20Payet" with é sent as its two UTF-8 bytes, C3 A9. In the result the first and last
    // names are joined, the mobile loses its spaces and the missing agency becomes null.
    EXPECT_EQ(commande("rechercher_clients", {{"q", " Léa \t  Payet "}}),
              faux::ApplicationFaux::resolu(R"([{"nom":"Léa Payet","numero":"0692123456","agence":null}])"));
    EXPECT_EQ(service.requetes().back().at("requete"), "q=L%C3%A9a%20Payet");
    // A search that fails says so: an empty list would read as "no such client".
    service.incident({{"chemin", "/api/caller-id/recherche"}, {"statut", 500}});
    EXPECT_EQ(commande("rechercher_clients", {{"q", "Payet"}}),
              faux::ApplicationFaux::rejet("Velmorand est momentanément indisponible."));
    // A successful status without a "clients" list is an unexpected reply, not an empty result.
    service.commander({{"commande", "api"}, {"chemin", "/recherche"}, {"corps", {{"total", 0}}}});
    EXPECT_EQ(commande("rechercher_clients", {{"q", "Payet"}}),
              faux::ApplicationFaux::rejet("Réponse inattendue de Velmorand."));
    service.incident({{"chemin", "/api/caller-id/recherche"}, {"couper", true}, {"fois", 2}});
    EXPECT_EQ(commande("rechercher_clients", {{"q", "Payet"}}),
              faux::ApplicationFaux::rejet("Velmorand ne répond pas (Velmorand injoignable)."));

    // Members: replaced on success, kept when the service cannot be reached, emptied on a refusal.
    service.commander({{"commande", "api"}, {"chemin", "/membres"},
                       {"corps", {{"conseillers", Json::array({{{"nomComplet", "Jean Hoarau"}, {"poste", "203"}}})},
                                  {"agences", Json::array({{{"libelle", "Agence Sud"}, {"numero", "0262 11 22 33"}}})}}}});
    ASSERT_EQ(commande("rafraichir_annuaire"), NUL);
    const auto annuaire = essai.pont->etats().back().at("annuaire");
    EXPECT_EQ(annuaire.at("velmorand"), true);
    // The numbers are searched for instead of comparing the whole list, so other destinations in
    // the directory do not matter. The agency's number is published without its spaces.
    std::vector<std::string> numeros;
    for (const auto& d : annuaire.at("destinataires")) numeros.push_back(d.at("numero"));
    EXPECT_NE(std::find(numeros.begin(), numeros.end(), "203"), numeros.end());
    EXPECT_NE(std::find(numeros.begin(), numeros.end(), "0262112233"), numeros.end());
    service.incident({{"chemin", "/api/caller-id/membres"}, {"couper", true}, {"fois", 2}});
    ASSERT_EQ(commande("rafraichir_annuaire"), NUL);
    // Two is the adviser plus the agency from the earlier success, both still there after the cut
    // connection.
    EXPECT_EQ(lire([](auto& e) { return e.destinataires_velmorand.size(); }), 2u);
    service.incident({{"chemin", "/api/caller-id/membres"}, {"statut", 403}});
    // The command itself resolves even on a refusal; the effect shows in the emptied list.
    ASSERT_EQ(commande("rafraichir_annuaire"), NUL);
    EXPECT_TRUE(lire([](auto& e) { return e.destinataires_velmorand.empty(); }));
}

// The identified caller of a shown call: its card and exchange links open, its thread reads.
TEST_F(Cabinet, FilEtLiensDeLAppelant) {
    cle(CLE);
    ASSERT_EQ(commande("enregistrer_cle_identification", {{"cle", CLE}}), NUL);
    // The first star opens the result and the second the optional inside it, so the sample must be
    // both readable and a known client. The reader takes the inner "client" object, not the whole
    // reply.
    auto client = **identification::lire_client_appelant(client_connu().at("client"));
    // Only the service's own origin is allowed, so the link of ech-2 is removed before the client
    // is attached to the call.
    identification::filtrer_liens_client(client, std::vector<std::string>{service.origine()});
    {
        std::lock_guard verrou(essai.coeur->verrou);
        // A reference into the core's state, so it is filled in while the lock is held. The id is
        // then replaced by a fixed one that the commands below can name.
        auto& a = coeur::appel::creer_appel(essai.coeur->etat, false, "sip:0692123456@x", std::nullopt, std::nullopt,
                                            commun::temps::maintenant());
        a.id = "appel-1";
        a.client = client;
    }
    service.commander({{"commande", "api"}, {"chemin", "/fil"},
                       {"corps", {{"messages", Json::array({{{"texte", "Bonjour"}, {"sens", "recu"},
                                                             {"date", "2024-05-02T10:00:00Z"}}})}}}});
    // The direction is put in capitals, the author and subject the service left out become null,
    // and the url is that of the history entry, completed with the origin.
    EXPECT_EQ(commande("fil_conversation", {{"id", "appel-1"}, {"entree", "ech-1"}}),
              faux::ApplicationFaux::resolu(R"({"messages":[{"sens":"RECU","auteur":null,"date":"2024-05-02T10:00:00Z",)"
                                            R"("objet":null,"texte":"Bonjour"}],"url":")" +
                                            service.origine() + R"(/echanges/1"})"));
    // The service is asked with the entry's id alone; the call's id serves only to find the client
    // in the core.
    EXPECT_EQ(service.requetes().back().at("requete"), "entree=ech-1");
    // An unknown entry and an unknown call both resolve to null, unlike the two opening commands
    // further down, which reject.
    EXPECT_EQ(commande("fil_conversation", {{"id", "appel-1"}, {"entree", "inconnue"}}), NUL);
    EXPECT_EQ(commande("fil_conversation", {{"id", "autre"}, {"entree", "ech-1"}}), NUL);

    EXPECT_EQ(commande("ouvrir_fiche_appelant", {{"id", "appel-1"}}), NUL);
    EXPECT_EQ(commande("ouvrir_echange_appelant", {{"id", "appel-1"}, {"entree", "ech-1"}}), NUL);
    // The two addresses are compared in the order they were opened, and the list also shows that
    // nothing else was opened before.
    EXPECT_EQ(essai.pont->adresses_ouvertes(),
              (std::vector<std::string>{service.origine() + "/clients/7", service.origine() + "/echanges/1"}));
    // The foreign link was dropped on arrival: nothing to open.
    EXPECT_EQ(commande("ouvrir_echange_appelant", {{"id", "appel-1"}, {"entree", "ech-2"}}),
              faux::ApplicationFaux::rejet(commandes::cabinet::AUCUN_LIEN));
    EXPECT_EQ(commande("ouvrir_fiche_appelant", {{"id", "autre"}}),
              faux::ApplicationFaux::rejet(commandes::cabinet::AUCUNE_FICHE));
}

// A ringing call's lookup runs apart from the core, which stays free to answer or end the call
// meanwhile: the answer still names a call that was answered, and is dropped for one that ended.
TEST_F(Cabinet, IdentificationALEcartDeLAppel) {
    commun::journaliseur::installer_journaliseur();
    cle(CLE);
    ASSERT_EQ(commande("enregistrer_cle_identification", {{"cle", CLE}}), NUL);
    {
        std::lock_guard verrou(essai.coeur->verrou);
        // Two ringing calls with different numbers: one will be answered and the other ended while
        // its lookup is pending.
        for (const auto& [id, uri] : {std::pair{"decroche", "sip:0692123456@x"}, std::pair{"fini", "sip:0692999999@x"}})
            coeur::appel::creer_appel(essai.coeur->etat, false, uri, std::nullopt, std::nullopt,
                                      commun::temps::maintenant()).id = id;
    }
    // Matches the exact path, unlike requetes_api, so requests for members or searches do not
    // disturb the counts of 1 and 2 awaited below.
    const auto identifications = [&] {
        std::size_t n = 0;
        for (const auto& r : service.requetes()) n += r.at("chemin") == "/api/caller-id";
        return n;
    };
    // Returns a copy of the call, which can be read after the lock is released. The id must exist,
    // since the search result is dereferenced without a check.
    const auto appel = [&](const std::string& id) {
        return lire([&](auto& e) {
            return *std::find_if(e.appels.begin(), e.appels.end(), [&](const auto& a) { return a.id == id; });
        });
    };
    // Plays the part of the user or the network: it changes the call under the lock while the
    // lookup waits for its answer.
    const auto changer = [&](const std::string& id, const std::function<void(coeur::appel::Appel&)>& f) {
        std::lock_guard verrou(essai.coeur->verrou);
        for (auto& a : essai.coeur->etat.appels)
            if (a.id == id) f(a);
    };
    // Has to be set before the lookup starts. One second leaves time to act during the request and
    // stays below the client's 2 seconds.
    const auto en_retard = [&] {
        service.incident({{"chemin", "/api/caller-id"}, {"statut", 200}, {"entetes", {{"content-type", "application/json"}}},
                          {"corps", client_connu().dump()}, {"delai_ms", 1000}});
    };
    // Another thread may hold the core's lock for a moment on a loaded machine: what matters is
    // that the lock can be taken while the service still holds its answer back.
    const auto libre_pendant_la_requete = [&](const std::string& id) {
        // Read under the same lock that was just obtained. If a lookup held the lock for the whole
        // request, the lock would come free only once the identification had settled, and this
        // would stay false.
        bool en_attente = false;
        const bool pris = attendre_que([&] {
            std::unique_lock verrou(essai.coeur->verrou, std::try_to_lock);
            if (!verrou.owns_lock()) return false;
            for (const auto& a : essai.coeur->etat.appels)
                if (a.id == id) en_attente = a.identification == coeur::appel::EtatIdentification::EnCours;
            return true;
        });
        return pris && en_attente;
    };
    using coeur::actions::IdentifierAppelant;
    faux::ErreurStandardCapturee capture;

    en_retard();
    coeur::actions::executer_actions(essai.coeur, {IdentifierAppelant{"decroche", "0692123456"}});
    // Waiting for the request to reach the fake places the next check inside the second during
    // which the answer is held back.
    ASSERT_TRUE(attendre_que([&] { return identifications() == 1; }));
    EXPECT_TRUE(libre_pendant_la_requete("decroche"));
    changer("decroche", [](auto& a) { a.phase = coeur::appel::PhaseAppel::EnCours; });
    // The call was answered in the meantime, and the late answer must still be written to it, name
    // included.
    ASSERT_TRUE(attendre_que(
        [&] { return appel("decroche").identification == coeur::appel::EtatIdentification::Trouve; }));
    EXPECT_EQ(appel("decroche").nom, "Léa Payet");

    en_retard();
    coeur::actions::executer_actions(essai.coeur, {IdentifierAppelant{"fini", "0692999999"}});
    ASSERT_TRUE(attendre_que([&] { return identifications() == 2; }));
    EXPECT_TRUE(libre_pendant_la_requete("fini"));
    changer("fini", [](auto& a) { a.fin = commun::temps::maintenant(); });
    // A dropped answer leaves the call as it was, so this log line is the only sign that it
    // arrived. Without waiting for it, the checks below could pass merely by running too early.
    const std::string ignoree = "[quorlin] INFO identification arrivée après la fin de l'appel : ignorée\n";
    ASSERT_TRUE(attendre_que([&] { return capture.contenu().find(ignoree) != std::string::npos; }));
    const auto fini = appel("fini");
    // The identification stays in progress: nothing is written to an ended call, not even a final
    // state.
    EXPECT_EQ(fini.identification, coeur::appel::EtatIdentification::EnCours);
    EXPECT_FALSE(fini.client);
    EXPECT_FALSE(fini.nom);
    std::lock_guard verrou(essai.coeur->cache_noms.verrou);
    // Both lookups received the same client, so the difference lies in the call alone: the name is
    // remembered for the answered one and not for the ended one. The keys are the completed
    // numbers.
    EXPECT_TRUE(essai.coeur->cache_noms.valeur.entrees.contains("+262692123456"));
    EXPECT_FALSE(essai.coeur->cache_noms.valeur.entrees.contains("+262692999999"));
}

// A ringing call is also looked up through the paired service's own contacts, with no
// identification key at all: a contact the service knows names the call, and the page sees it.
TEST_F(Cabinet, AppelQuiSonneNommeParLeContactDuService) {
    // Pairing is what gives access to the contacts; no identification key is stored in this test.
    appairer();
    service.commander({{"commande", "contact"}, {"corps", {{"statut", "CONNU"}, {"nom", "Mme Payet"}}}});
    {
        std::lock_guard verrou(essai.coeur->verrou);
        coeur::appel::creer_appel(essai.coeur->etat, false, "sip:0692123456@x", std::nullopt, std::nullopt,
                                  commun::temps::maintenant()).id = "sonne";
    }
    const auto nom_publie = [&]() -> commun::json::Valeur {
        // Kept in a local so that the entry being looped over stays alive. The result is null both
        // for a call not yet published and for one without a name, so the caller can simply poll
        // it.
        const auto etats = essai.pont->etats();
        for (const auto& a : etats.back().at("appels"))
            if (a.at("id") == "sonne") return a.at("nom");
        return nullptr;
    };
    coeur::actions::executer_actions(essai.coeur, {coeur::actions::IdentifierAppelant{"sonne", "0692123456"}});
    ASSERT_TRUE(attendre_que([&] { return nom_publie() == "Mme Payet"; }));
    // The name is marked as coming from the service. The count of 0 further down shows that it did
    // not come through the identification requests.
    EXPECT_EQ(lire([](auto& e) { return e.appels.at(0).sourceNom; }), coeur::appel::SourceNom::Velmorand);
    const auto contact = service.requetes().back();
    EXPECT_EQ(contact.at("chemin"), std::string(api::CHEMIN_BASE) + "/contact");
    EXPECT_EQ(contact.at("requete"), "numero=%2B262692123456");
    EXPECT_EQ(requetes_api(), 0u);

    // An answer later than the ringing call's 3 s is not waited for: the call stays unnamed.
    service.incident({{"chemin", std::string(api::CHEMIN_BASE) + "/contact"}, {"statut", 200},
                      {"entetes", {{"content-type", "application/json"}}},
                      {"corps", {{"statut", "CONNU"}, {"nom", "Trop tard"}}}, {"delai_ms", 4000}});
    {
        std::lock_guard verrou(essai.coeur->verrou);
        coeur::appel::creer_appel(essai.coeur->etat, false, "sip:0692999999@x", std::nullopt, std::nullopt,
                                  commun::temps::maintenant()).id = "tard";
    }
    coeur::actions::executer_actions(essai.coeur, {coeur::actions::IdentifierAppelant{"tard", "0692999999"}});
    // Once the background tasks have ended, no name can still arrive, so its absence is final and
    // not just early.
    ASSERT_TRUE(essai.coeur->taches.attendre_fin(essais::ATTENTE_MAX));
    EXPECT_FALSE(lire([](auto& e) { return e.appels.at(1).nom; }));
}

TEST_F(Cabinet, FicheDeLAppelant) {
    // Before pairing, the card by number is the empty card and the card by client id is null, in
    // both cases without any request being sent.
    const auto vide = fiche::fiche_vide().dump();
    EXPECT_EQ(commande("fiche", {{"numero", "0692123456"}}), faux::ApplicationFaux::resolu(vide));
    EXPECT_EQ(commande("fiche_client", {{"clientId", "client-0001"}}), NUL);
    EXPECT_TRUE(service.requetes().empty());
    appairer();

    service.commander({{"commande", "fiche"}, {"corps", {{"disponible", true}, {"url", "/clients/7"},
                                                          {"client", {{"id", "client-0001"}, {"nom", "Léa Payet"}}}}}});
    const auto f = commande("fiche", {{"numero", "0692123456"}});
    ASSERT_TRUE(f.first);
    const auto carte = Json::parse(f.second);
    EXPECT_EQ(carte.at("nom"), "Léa Payet");
    // The card's link is relative in the reply and reaches the page completed with the service's
    // origin.
    EXPECT_EQ(carte.at("url"), service.origine() + "/clients/7");
    EXPECT_EQ(service.requetes().back().at("requete"), "numero=%2B262692123456");
    // A null number is left out of the query, while an empty string is sent as an empty "numero=".
    ASSERT_TRUE(commande("fiche_client", {{"clientId", "client-0001"}, {"numero", nullptr}}).first);
    EXPECT_EQ(service.requetes().back().at("requete"), "clientId=client-0001");
    ASSERT_TRUE(commande("fiche_client", {{"clientId", "client-0001"}, {"numero", ""}}).first);
    EXPECT_EQ(service.requetes().back().at("requete"), "clientId=client-0001&numero=");
    // This id resolves to null although the card is still scripted, with no rejection for the page
    // to handle.
    EXPECT_EQ(commande("fiche_client", {{"clientId", "court"}}), NUL);

    // No card: the contact's name and link; neither: the incoming-call page of the number.
    service.commander({{"commande", "fiche"}, {"statut", 404}, {"corps", {{"error", "aucune"}}}});
    service.commander({{"commande", "contact"}, {"corps", {{"statut", "CONNU"}, {"nom", "Mme Payet"}, {"url", "https://ailleurs.re/x"}}}});
    auto secours = Json::parse(commande("fiche", {{"numero", "0692123456"}}).second);
    EXPECT_EQ(secours.at("disponible"), false);
    EXPECT_EQ(secours.at("nom"), "Mme Payet");
    // The contact's link leads to a foreign host, so its name is used but its link is replaced by
    // a page on the service's own origin.
    EXPECT_EQ(secours.at("url"), service.origine() + "/admin");
    // The search by client id has no fallback: the same 404 that led to the contact above simply
    // gives null here.
    EXPECT_EQ(commande("fiche_client", {{"clientId", "client-0001"}}), NUL);
    // No path is given, so the cuts hit whatever is asked next. Four of them are enough for the
    // card and the contact to fail even if each is tried twice.
    service.incident({{"couper", true}, {"fois", 4}});
    secours = Json::parse(commande("fiche", {{"numero", "0692123456"}}).second);
    EXPECT_TRUE(secours.at("nom").is_null());
    EXPECT_EQ(secours.at("url"), service.origine() + "/admin/appel-entrant?num=%2B262692123456");
}

// A name the service gave is kept encrypted in noms.qrp: after a restart it names the history's
// line for that number at once.
TEST(CacheNoms, NommeLHistoriqueApresUnRedemarrage) {
    faux::CoeurEssai essai;
    ASSERT_FALSE(coeur::noms::retenir_nom_appelant(*essai.coeur, "+262692123456", "Léa Payet", std::string("https://v/c/7")));
    // The history writes the number with spaces and the remembered name is filed under
    // +262692123456, so naming the line depends on both being brought to the same form.
    essai.poser_historique({faux::CoeurEssai::ligne_manquee("a1", "0692 12 34 56")});
    ASSERT_TRUE(coeur::sauvegardes::sauvegarder_historique(*essai.coeur));
    // The test itself asks only for the history to be saved, so the name was written to noms.qrp
    // without a separate request.
    EXPECT_NE(essai.lire_chiffre("noms.qrp")->find("Léa Payet"), std::string::npos);
    // The first core's tasks end before the second core opens the same files, so the two never
    // work on them together.
    essai.coeur->taches.arreter();

    auto relance = coeur::construction::creer_coeur(essai.demarrage(), essai.coffre, essai.pont);
    ASSERT_TRUE(relance) << relance.erreur();
    faux::ApplicationFaux page;
    page.application.coeur = *relance;
    // No service runs in this test, so the name and the link on the line can come only from what
    // was read back from disk.
    const auto lignes = page.commande("historique");
    ASSERT_TRUE(lignes.first) << lignes.second;
    const auto ligne = Json::parse(lignes.second).at(0);
    EXPECT_EQ(ligne.at("nom"), "Léa Payet");
    EXPECT_EQ(ligne.at("fiche"), "https://v/c/7");
    (*relance)->taches.arreter();
}

}  // namespace
}  // namespace quorlin::velmorand::essai
