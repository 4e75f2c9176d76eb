// The station against the fake office service: pairing, the signature the service checks on its
// own, the station state, the event queue with its back-off and its answers, call notes.

#include "velmorand/cabinet_faux.hpp"

#include "coeur/actions.hpp"
#include "coeur/construction.hpp"
#include "coeur/noms.hpp"
#include "faux/attente.hpp"
#include "faux/erreur_standard.hpp"
#include "commun/journaliseur.hpp"
#include "commun/crypto.hpp"
#include "commun/http.hpp"
#include "velmorand/api.hpp"
#include "velmorand/file.hpp"
#include "velmorand/notes.hpp"

#include <set>
#include <thread>

namespace quorlin::velmorand::essai {
namespace {

using coeur::coeur::ElementFile;

// Computed apart with: printf '%s' '1700000000.POST./api/webhooks/telephonie/poste/v1/evenements.'"$(printf
// '%s' '{"idEvenement":"e1"}' | openssl dgst -sha256 -hex | sed 's/.*= //')" | openssl dgst -sha256 -hmac 'clé-secrète'
TEST(Signature, VecteurOpenssl) {
    // The method is given in lower case to show that the signed text carries it in upper case. The
    // body enters the text only as the hexadecimal SHA-256 of its bytes, so the text stays short
    // whatever the body's size.
    const auto texte = api::texte_a_signer(1700000000, "post", "/api/webhooks/telephonie/poste/v1/evenements",
                                           commun::crypto::octets_de(R"({"idEvenement":"e1"})"));
    EXPECT_EQ(texte, "1700000000.POST./api/webhooks/telephonie/poste/v1/evenements."
                     "3742dce42f670938187f730cd8957a147b4546491fda827c378915ecfda71694");
    EXPECT_EQ(api::signer("clé-secrète", texte), "sha256=793152dd7629a2dd5f47abf5b610cc4c1b60f4d1961792d66755819f5632fc20");
}

TEST_F(Banc, AppairageDepuisLaPage) {
    // The code and the state answer are both set before pairing, because pairing refreshes the
    // state on its own and would otherwise meet the service's default answer.
    service.code("K7IL3XHO", "poste-7", "clé-secrète");
    service.commander({{"commande", "etat"}, {"corps", {{"actif", true}, {"enregistrement", {{"accepte", true}}}}}});
    // Lower case and a dash, as typed; I, L and O stay the letters they are.
    ASSERT_TRUE(poste::appairer_velmorand(essai.coeur, " " + service.origine() + "/admin/ ", "k7il-3xho"));

    // The first request is the pairing itself. Its code is already in upper case and without the
    // dash.
    const auto requete = service.requetes().at(0);
    EXPECT_EQ(requete["corps"], R"({"appareil":{"logiciel":"Quorlin Ruziz","nom":"Poste","systeme":"windows",)"
                                R"("version":"0.2.12"},"code":"K7IL3XHO"})");
    // This request cannot be signed: the key arrives only with its answer.
    EXPECT_FALSE(requete["entetes"].contains("x-telephonie-signature"));
    // The stored origin has lost the blanks and the "/admin/" path that were typed. The exact text
    // is compared, so a change to this entry's format shows up here.
    EXPECT_EQ(essai.coffre->entrees().at("velmorand-poste"),
              R"({"origine":")" + service.origine() +
                  R"(","identifiant":"poste-7","cle":"clé-secrète","cabinet":"Cabinet Lenoir","poste":null,"collaborateur":null})");
    // The state refresh ran with the new key before the command answered.
    EXPECT_TRUE(lire([](auto& e) { return e.velmorand_appaire && e.velmorand_actif && e.velmorand_enregistrement_accepte &&
                                          e.velmorand_en_ligne; }));
    EXPECT_EQ(essai.pont->etats().back().at("velmorand").at("cabinet"), "Cabinet Lenoir");
    // The refresh that followed was signed with the key just received, and the service accepted
    // it.
    EXPECT_EQ(service.cabinet().at("refus_signature"), 0);
}

TEST_F(Banc, AppairageRefuse) {
    // A known code that is answered with 429, for the last row of the table. That row types it in
    // lower case, so it also shows that the code is put in upper case before it is sent.
    service.code("ZZZZ9999", "p", "k", 429);
    struct Cas {
        std::string domaine, code, attendu;
    };
    // Length is judged once dashes and other characters are dropped, and must be exactly 8:
    // "K7QM-3XH" and "K7QM-3XHÉ" both leave 7, "K7QM-3XHD-9" leaves 9. "UUUU-1234" has a valid
    // form and only the service can refuse it.
    const Cas cas[] = {
        {service.origine(), "K7QM-3XH", std::string(poste::CODE_INVALIDE)},
        {service.origine(), "K7QM-3XHÉ", std::string(poste::CODE_INVALIDE)},
        {service.origine(), "K7QM-3XHD-9", std::string(poste::CODE_INVALIDE)},
        // The accented letter is dropped: the 8 others are a code the service does not know.
        {service.origine(), "K7QM-3XHDÉ", std::string(poste::CODE_INCONNU)},
        {service.origine(), "UUUU-1234", std::string(poste::CODE_INCONNU)},
        {"http://exemple.re", CODE, "L'adresse du cabinet doit être en HTTPS."},
        {"", CODE, "Adresse du cabinet illisible."},
        {service.origine(), "AAAA-BBBB", std::string(poste::CODE_INCONNU)},
        {service.origine(), "zzzz-9999", std::string(poste::TROP_D_ESSAIS)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.code);
        auto refus = poste::appairer_velmorand(essai.coeur, c.domaine, c.code);
        ASSERT_FALSE(refus);
        EXPECT_EQ(refus.erreur(), c.attendu);
    }
    // A failed attempt leaves no trace, neither in the vault nor in the state.
    EXPECT_FALSE(essai.coffre->entrees().contains("velmorand-poste"));
    EXPECT_FALSE(lire([](auto& e) { return e.velmorand_appaire; }));
}

// Each answer of the service carries every member its reply table defines, and no other.
TEST_F(Banc, LesReponsesDuServiceSuiventSesTables) {
    appairer();
    // A shared copy of the access, so it stays alive here for the length of the test whatever the
    // core does with its own.
    std::shared_ptr<api::AccesVelmorand> acces = *essai.coeur->client_velmorand.valeur;
    // The hash of the same three bytes that the PUT sends below; the opening request announces it
    // along with a size of 3.
    const std::string empreinte = api::hacher_sha256_hex(commun::crypto::octets_de("abc"));
    const std::string ouverture =
        R"({"empreinte":")" + empreinte + R"(","idAppel":"a1","nomFichier":"appel.flac","taille":3})";
    struct Cas {
        std::string methode, chemin, corps;
        std::set<std::string> membres;
    };
    // The rows depend on their order: the recording is opened, filled from offset 0 and finished,
    // and then the same opening is sent again. The second opening has the same body as the first,
    // but its answer also holds statut because the recording is already there.
    const Cas cas[] = {
        {"GET", "/etat", "", {"actif", "enregistrement", "afficherNomAppelant", "ouvrirFiche", "poste"}},
        {"POST", "/evenements", R"({"idEvenement":"e1","type":"SONNE"})",
         {"resultat", "ouvrirFiche", "fiche", "contact", "enregistrement"}},
        {"POST", "/enregistrements", ouverture, {"id", "recu", "morceauMax", "supprimerLocal", "deja"}},
        {"PUT", "/enregistrements/t-1?debut=0", "abc", {"recu"}},
        {"POST", "/enregistrements/t-1/terminer", "{}", {"supprimerLocal"}},
        {"POST", "/enregistrements", ouverture, {"id", "statut", "recu", "morceauMax", "supprimerLocal", "deja"}},
        {"POST", "/notes", R"({"idAppel":"a1","idNote":"n","numero":null,"texte":"x"})", {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.methode + " " + c.chemin);
        // The last argument is true for the PUT alone, whose body is raw bytes and not JSON.
        auto reponse = api::envoyer_requete_signee(*acces, c.methode, c.chemin, commun::crypto::octets_de(c.corps),
                                                   c.methode == "PUT");
        ASSERT_TRUE(reponse) << reponse.erreur().message;
        ASSERT_EQ(reponse->statut, 200);
        const auto valeur = Json::parse(api::texte_du_corps(reponse->corps));
        // Comparing sets ignores the order of the members but fails on a missing one as well as on
        // an extra one.
        std::set<std::string> membres;
        for (const auto& e : valeur.items()) membres.insert(e.key());
        EXPECT_EQ(membres, c.membres) << valeur.dump();
        // The outer check sees only that enregistrement is present; its own members need a second
        // look.
        if (c.chemin == "/etat") {
            std::set<std::string> enregistrement;
            for (const auto& e : valeur.at("enregistrement").items()) enregistrement.insert(e.key());
            EXPECT_EQ(enregistrement, (std::set<std::string>{"accepte", "supprimerApres", "morceauMax", "tailleMax"}));
        }
    }
}

// The service checks every request itself: the key, the time, the method and path signed.
TEST_F(Banc, LeServiceRefuseCeQuiEstMalSigne) {
    appairer();
    std::shared_ptr<api::AccesVelmorand> acces = *essai.coeur->client_velmorand.valeur;
    // The request line carries the upper-case method that is signed.
    auto accepte = api::envoyer_requete_signee(*acces, "get", "/etat", {}, false);
    ASSERT_TRUE(accepte);
    EXPECT_EQ(accepte->statut, 200);

    // A copy with another key: the station's own access stays as it was and the good key is still
    // used below.
    api::AccesVelmorand fausse_cle = *acces;
    fausse_cle.cle = "autre";
    auto refus = api::envoyer_requete_signee(fausse_cle, "GET", "/etat", {}, false);
    // A 401 is still an answer. The call itself succeeds, and the refusal has to be read from the
    // status.
    ASSERT_TRUE(refus);
    EXPECT_EQ(refus->statut, 401);

    // A signature made ten minutes ago, and one whose body was changed after signing.
    const auto chemin = std::string(api::CHEMIN_BASE) + "/notes";
    // Taken from the system clock, and the first row goes back from it by 600 seconds.
    const auto maintenant = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
    struct Cas {
        std::int64_t horodatage;
        std::string signe, envoye;
    };
    // These requests are put together by hand because each needs a mismatch: the first has a
    // correct signature with an old time, the second a current time and a signature for "{}" while
    // "{ }" is sent. One space is enough to change the body's hash.
    for (const auto& c : {Cas{maintenant - 600, "", ""}, Cas{maintenant, "{}", "{ }"}}) {
        commun::http::Requete r;
        r.methode = "POST";
        r.url = service.origine() + chemin;
        r.entetes.ajouter("x-poste-id", "poste-7");
        r.entetes.ajouter("x-telephonie-horodatage", std::to_string(c.horodatage));
        r.entetes.ajouter("x-telephonie-signature",
                          api::signer("clé-secrète", api::texte_a_signer(c.horodatage, "POST", chemin,
                                                                          commun::crypto::octets_de(c.signe))));
        r.entetes.ajouter("content-type", "application/json");
        r.corps_texte(c.envoye);
        auto reponse = acces->client->executer(std::move(r));
        ASSERT_TRUE(reponse);
        EXPECT_EQ(reponse->statut, 401);
    }
    // The wrong key, the old time and the altered body make three; the request given as "get" adds
    // none.
    EXPECT_EQ(service.cabinet().at("refus_signature"), 3);
}

TEST_F(Banc, EtatDuPoste) {
    appairer();
    struct Cas {
        Json corps;
        int statut;
        bool actif, accepte, en_ligne;
    };
    // Starting from actif and accepte both true.
    const Cas cas[] = {
        {Json::object(), 200, false, true, true},
        {{{"actif", true}, {"enregistrement", Json::object()}}, 200, true, false, true},
        {{{"actif", true}, {"enregistrement", nullptr}}, 200, true, true, true},
        {{{"actif", "oui"}}, 200, true, true, true},
        {{{"actif", false}, {"enregistrement", {{"morceauMax", -1}}}}, 200, true, true, true},
        {{{"actif", false}, {"version", 3}}, 200, false, true, true},
        {{{"error", "panne"}}, 500, true, true, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps.dump());
        {
            std::lock_guard verrou(essai.coeur->verrou);
            // Set again for each row, so that a false left by one row cannot pass for the result
            // of the next.
            essai.coeur->etat.velmorand_actif = essai.coeur->etat.velmorand_enregistrement_accepte = true;
        }
        // Comes before the row's own setup, so that an incident from an earlier row does not
        // answer in its place.
        service.commander({{"commande", "sans_incident"}});
        // A 200 goes through the service's usual state answer; another status has to be forced as
        // an incident on the path.
        if (c.statut == 200)
            service.commander({{"commande", "etat"}, {"corps", c.corps}});
        else
            service.incident({{"chemin", std::string(api::CHEMIN_BASE) + "/etat"}, {"statut", c.statut}, {"corps", c.corps}});
        poste::actualiser_etat_poste(essai.coeur);
        EXPECT_EQ(lire([](auto& e) { return e.velmorand_actif; }), c.actif);
        EXPECT_EQ(lire([](auto& e) { return e.velmorand_enregistrement_accepte; }), c.accepte);
        EXPECT_EQ(lire([](auto& e) { return e.velmorand_en_ligne; }), c.en_ligne);
    }
    // Twice: the HTTP client tries a dropped kept connection once more on a new one.
    service.incident({{"chemin", std::string(api::CHEMIN_BASE) + "/etat"}, {"couper", true}, {"fois", 2}});
    poste::actualiser_etat_poste(essai.coeur);
    // Only a request that gets no answer at all puts the station offline here, unlike the 500 in
    // the table.
    EXPECT_FALSE(lire([](auto& e) { return e.velmorand_en_ligne; }));
}

// Overlapping refreshes share their requests: eight callers while one waits on a slow service
// make two requests, not eight.
TEST_F(Banc, RafraichissementsRegroupes) {
    appairer();
    // Counted after pairing, which makes requests of its own.
    const auto avant = service.requetes().size();
    // The delay holds the first request open long enough for the seven other callers to arrive
    // while it is still waiting.
    service.incident({{"chemin", std::string(api::CHEMIN_BASE) + "/etat"}, {"statut", 200}, {"corps", "{}"},
                      {"delai_ms", 800}});
    std::vector<std::thread> appelants;
    appelants.emplace_back([&] { poste::actualiser_etat_poste(essai.coeur); });
    // The others come once the first one's request is with the service.
    EXPECT_TRUE(essais::attendre_que([&] { return service.requetes().size() > avant; }));
    for (int i = 0; i < 7; ++i) appelants.emplace_back([&] { poste::actualiser_etat_poste(essai.coeur); });
    for (auto& t : appelants) t.join();
    // The first caller has its own request. The seven others came after that one had left, so its
    // answer may predate their call, and they share a second one.
    EXPECT_EQ(service.requetes().size() - avant, 2u);
}

// ---- Event queue ----

void mettre_en_file(faux::CoeurEssai& essai, const std::string& id, const std::string& appel, const std::string& type) {
    // Events enter through the core's action executor and not by a direct push into the list, so
    // the stored queue is written as well. The body repeats the event's id, type and call.
    coeur::actions::executer_actions(
        essai.coeur, {coeur::actions::EvenementVelmorand{id, appel, type, {{"idEvenement", id}, {"type", type}, {"appel", appel}}}});
}

std::vector<ElementFile> file_sur_disque(faux::CoeurEssai& essai) {
    // An unreadable stored queue comes back as an empty list, so an empty result does not by
    // itself prove that the file is good.
    auto lue = coeur::construction::lire_file(essai.lire_chiffre("file.qrp").value_or("{}"));
    return lue.value_or(std::vector<ElementFile>{});
}

TEST_F(Banc, EvenementsLivresDansLOrdreEtReponsesAppliquees) {
    appairer();
    {
        // The call, its history line and its upload all carry the id "a1", because that id is what
        // links an event's answer to each of them. They are put in place before the pass, under
        // the core's lock.
        std::lock_guard verrou(essai.coeur->verrou);
        coeur::appel::Appel appel;
        appel.id = "a1";
        essai.coeur->etat.appels.push_back(appel);
        essai.coeur->etat.historique.push_back(faux::CoeurEssai::ligne_manquee("a1"));
        coeur::coeur::Televersement t;
        t.idAppel = "a1";
        essai.coeur->etat.televersements.push_back(t);
    }
    // The answers are set by event type before anything is sent. DECROCHE has none of its own, so
    // it shows that an ordinary answer in between disturbs nothing.
    service.commander({{"commande", "reponse_evenement"}, {"type", "SONNE"},
                       {"corps", {{"contact", {{"statut", "CONNU"}, {"nom", "Mme Payet"}}}, {"ouvrirFiche", true},
                                  {"fiche", {{"url", "/clients/42"}}}}}});
    service.commander({{"commande", "reponse_evenement"}, {"type", "FIN"},
                       {"corps", {{"enregistrement", {{"accepte", true}}}}}});
    mettre_en_file(essai, "e1", "a1", "SONNE");
    mettre_en_file(essai, "e2", "a1", "DECROCHE");
    mettre_en_file(essai, "e3", "a1", "FIN");
    // One pass empties the queue, and it does so before returning, so the checks need no waiting.
    file::passe_file(essai.coeur);

    EXPECT_EQ(service.types(), (std::vector<std::string>{"SONNE", "DECROCHE", "FIN"}));
    EXPECT_TRUE(file_sur_disque(essai).empty());
    EXPECT_EQ(lire([](auto& e) { return e.appels.at(0).nom; }), "Mme Payet");
    // The relative address is completed with the paired service's origin before it is opened, and
    // it is opened once.
    EXPECT_EQ(essai.pont->adresses_ouvertes(), (std::vector<std::string>{service.origine() + "/clients/42"}));
    // The agreement given in the answer to FIN is remembered under the call's id. It also reaches
    // the waiting upload and the history line, which are checked below.
    EXPECT_EQ(lire([](auto& e) { return e.acceptations_enregistrement.at("a1"); }),
              (coeur::coeur::AccordEnregistrement{true, true}));
    EXPECT_TRUE(lire([](auto& e) { return e.televersements.at(0).accepte && e.velmorand_actif && e.velmorand_en_ligne; }));
    EXPECT_EQ(lire([](auto& e) { return e.historique.at(0).enregistrement; }),
              coeur::historique::StatutEnregistrement::EnAttente);
}

TEST_F(Banc, ReportsEtAbandons) {
    appairer();
    const auto evenements = std::string(api::CHEMIN_BASE) + "/evenements";
    // Read from the core's own clock, the one that prochainEssai is reckoned from, so the delays
    // can be compared to the second.
    const auto t0 = coeur::noms::secondes_unix(*essai.coeur);
    struct Cas {
        Json incident;
        std::optional<std::int64_t> report;  // none: the event is given up and the next one sent
    };
    // Without a retry-after, a 503 waits 10 seconds. A 403 waits 900 whatever the header says,
    // here 5. A connection cut twice is a single failed attempt, since the HTTP client retries on
    // its own. A 404 or an unreadable 200 is final: trying again is not expected to help, and the
    // event would hold up the ones behind it.
    const Cas cas[] = {
        {{{"statut", 503}}, 10},
        {{{"statut", 503}, {"entetes", {{"retry-after", "3600"}}}}, 3600},
        // Taken as it comes, however long; a delay past the time range is a day instead.
        {{{"statut", 429}, {"entetes", {{"retry-after", "864000"}}}}, 864000},
        {{{"statut", 429}, {"entetes", {{"retry-after", "9223372036854775807"}}}}, file::REESSAYER_APRES_HORS_TEMPS_S},
        {{{"statut", 403}, {"entetes", {{"retry-after", "5"}}}}, 900},
        {{{"couper", true}, {"fois", 2}}, 10},
        {{{"statut", 404}}, std::nullopt},
        {{{"statut", 200}, {"corps", "pas du JSON"}}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.incident.dump());
        const auto id = "e" + std::to_string(++n);
        auto incident = c.incident;
        incident["chemin"] = evenements;
        service.incident(incident);
        mettre_en_file(essai, id, "a" + std::to_string(n), "SONNE");
        // A second event for the same call shows what happens behind the first. When the first is
        // put off, both stay queued, which keeps the call's events in order; when it is given up,
        // this one leaves in the same pass.
        mettre_en_file(essai, id + "-suite", "a" + std::to_string(n), "FIN");
        file::passe_file(essai.coeur);
        const auto file = lire([](auto& e) { return e.file_evenements; });
        if (c.report) {
            ASSERT_EQ(file.size(), 2u);
            EXPECT_EQ(file[0].tentatives, 1u);
            EXPECT_EQ(file[0].prochainEssai, t0 + *c.report);
            // The stored queue must equal the one in memory, attempt count and next time included,
            // so that a restart keeps the delay.
            EXPECT_EQ(file_sur_disque(essai), file);
        } else {
            EXPECT_TRUE(file.empty());
        }
        // A 403 also marks the station inactive, which the other answers in the table are not
        // checked for.
        if (c.incident.value("statut", 0) == 403) {
            EXPECT_FALSE(lire([](auto& e) { return e.velmorand_actif; }));
        }
        // Empties the queue between rows; a postponed event left at its head would hold back the
        // next row's events.
        std::lock_guard verrou(essai.coeur->verrou);
        essai.coeur->etat.file_evenements.clear();
    }
}

TEST_F(Banc, UnRefusDeSignatureEstDit) {
    appairer();
    // The key changes on the service's side only, so the station goes on signing with the old one
    // and is refused.
    service.commander({{"commande", "poste"}, {"identifiant", "poste-7"}, {"cle", "changée"}});
    mettre_en_file(essai, "e1", "a1", "SONNE");
    file::passe_file(essai.coeur);
    // The user is told once, and the event is not lost: it stays queued for another try 10 seconds
    // later.
    EXPECT_EQ(essai.pont->messages(), (std::vector<std::string>{std::string(file::SIGNATURE_REFUSEE)}));
    EXPECT_EQ(lire([](auto& e) { return e.file_evenements.at(0).prochainEssai; }),
              coeur::noms::secondes_unix(*essai.coeur) + 10);
}

// While a pass waits on the service, the stored queue holds both the event in flight and the one
// queued meanwhile; a restart then sends each once.
TEST_F(Banc, PasseInterrompueNiPerteNiDoublon) {
    appairer();
    // Each event's answer is held for 1.5 seconds, which leaves time to queue e3 and read the disk
    // while e1 is still in flight.
    service.commander({{"commande", "retarder"}, {"ms", 1500}});
    mettre_en_file(essai, "e1", "a1", "SONNE");
    mettre_en_file(essai, "e2", "a1", "FIN");
    std::thread passe([&] { file::passe_file(essai.coeur); });
    // The pairing, its state refresh, then e1 held by the service.
    (void)essais::attendre_que([&] { return service.requetes().size() >= 3; });
    ASSERT_EQ(service.requetes().size(), 3u);
    mettre_en_file(essai, "e3", "a2", "SONNE");
    std::vector<std::string> stockes;
    for (const auto& e : file_sur_disque(essai)) stockes.push_back(e.idEvenement);
    // e1 has been sent but not yet answered, and it is still on disk. Were it removed on sending,
    // a stop at this moment would lose it.
    EXPECT_EQ(stockes, (std::vector<std::string>{"e1", "e2", "e3"}));
    passe.join();
    EXPECT_EQ(service.cabinet().at("evenements").size(), 2u);  // e1 answered late, e2

    // The process ends now, e3 still queued: the next start sends it, and only it.
    auto relu = coeur::construction::creer_coeur(essai.demarrage(), essai.coffre, essai.pont);
    ASSERT_TRUE(relu);
    file::passe_file(*relu);
    // The list covers both cores: the first two come from the interrupted one, and the last SONNE
    // is e3, sent by the core rebuilt from the same storage.
    EXPECT_EQ(service.types(), (std::vector<std::string>{"SONNE", "FIN", "SONNE"}));
    EXPECT_EQ(service.cabinet().at("doublons"), 0);
    (*relu)->taches.arreter();
}

// Events queued under one office never reach another one paired later.
TEST_F(Banc, UnAutreAppairageNeRecoitPasLaFile) {
    appairer();
    // The 503 keeps e1 in the queue, which leaves something that could wrongly follow the station
    // to its next pairing.
    service.incident({{"chemin", std::string(api::CHEMIN_BASE) + "/evenements"}, {"statut", 503}});
    mettre_en_file(essai, "e1", "a1", "SONNE");
    file::passe_file(essai.coeur);
    ASSERT_EQ(lire([](auto& e) { return e.file_evenements.size(); }), 1u);

    service.code("NEWPA1R2", "poste-9", "autre-clé");
    ASSERT_TRUE(poste::appairer_velmorand(essai.coeur, service.origine(), "NEWPA1R2"));
    // Goes past the 10 seconds that e1 had to wait. Without this step its absence from the service
    // could be explained by the delay alone.
    avancer(60);
    mettre_en_file(essai, "e2", "a2", "SONNE");
    file::passe_file(essai.coeur);
    const auto recus = service.cabinet().at("evenements");
    ASSERT_EQ(recus.size(), 1u);
    EXPECT_EQ(recus[0].at("idEvenement"), "e2");
    // e1 is not merely held back: it has left the queue.
    EXPECT_TRUE(lire([](auto& e) { return e.file_evenements.empty(); }));
}

// ---- Notes ----

TEST_F(Banc, NotesGardeesSansAppairage) {
    // Gives the notes' call a history line, on which the note flag is checked further down.
    essai.poser_historique({faux::CoeurEssai::ligne_manquee("a1", "0262 11 22 33")});
    // Not paired: both notes written at the same time are kept.
    std::vector<std::thread> ecrivains;
    for (const char* texte : {"  Rappeler demain\n", "Devis envoyé"})
        ecrivains.emplace_back([&, texte] {
            auto r = notes::envoyer_note(essai.coeur, "a1", texte);
            ASSERT_TRUE(r);
            // Having no pairing is not an error for the writer: the note is kept and the result
            // says where it went.
            EXPECT_EQ(*r, "gardee_localement");
        });
    for (auto& t : ecrivains) t.join();
    {
        // lire_notes is called with verrou_notes held. The scope releases it before the pairing
        // and the resending below.
        std::lock_guard verrou(essai.coeur->verrou_notes);
        const auto gardees = notes::lire_notes(*essai.coeur);
        ASSERT_EQ(gardees.size(), 2u);
        // The two threads may finish in either order, so the text is looked for in both places. It
        // has lost its outer blanks and its line end.
        EXPECT_TRUE(gardees[0].texte == "Rappeler demain" || gardees[1].texte == "Rappeler demain");
        for (const auto& note : gardees) EXPECT_TRUE(note.creeLe.ends_with("+00:00")) << note.creeLe;
    }
    EXPECT_TRUE(lire([](auto& e) { return e.historique.at(0).note; }));

    // Written for no office: the office paired later never gets them; they stay here.
    appairer();
    notes::renvoyer_notes(*essai.coeur);
    EXPECT_TRUE(service.cabinet().at("notes").empty());
    std::lock_guard verrou(essai.coeur->verrou_notes);
    const auto gardees = notes::lire_notes(*essai.coeur);
    ASSERT_EQ(gardees.size(), 2u);
    // The same mark as for a note the service turned down: it keeps the note out of later sendings
    // without deleting it.
    for (const auto& note : gardees) EXPECT_TRUE(note.refusee);
}

// A note kept while the office could not take it goes to that office only: paired again, as
// another station or with another office, the station keeps it and says so once.
void note_puis_autre_appairage(Banc& banc, const std::string& origine, const std::string& identifiant) {
    const std::string chemin = std::string(api::CHEMIN_BASE) + "/notes";
    banc.appairer("poste-7");
    // The 503 means "not now", so the note stays open for a later sending, but only to this
    // pairing.
    banc.service.incident({{"chemin", chemin}, {"statut", 503}, {"corps", "{}"}});
    EXPECT_EQ(notes::envoyer_note(banc.essai.coeur, "a1", "Note prise pour le poste 7").valeur(), "gardee_localement");
    // Counted after the failed attempt, which used the notes path too; the loop further down must
    // see only what came after it.
    const auto avant = banc.service.requetes().size();

    banc.service.code("NEWPA1R2", identifiant, "autre-clé");
    ASSERT_TRUE(poste::appairer_velmorand(banc.essai.coeur, origine, "NEWPA1R2"));
    commun::journaliseur::installer_journaliseur();
    std::string journal;
    // Two passes with their output added together: the notice has to appear in one of them and not
    // again in the other.
    for (int passe = 0; passe < 2; ++passe) {
        faux::ErreurStandardCapturee capture;
        file::passe_file(banc.essai.coeur);
        journal += capture.contenu();
    }
    // Nothing posted under the new pairing, whatever the station it names.
    const auto requetes = banc.service.requetes();
    for (std::size_t i = avant; i < requetes.size(); ++i) EXPECT_NE(requetes[i].value("chemin", ""), chemin) << requetes[i].dump();
    EXPECT_TRUE(banc.service.cabinet().at("notes").empty());
    const std::string ligne =
        "velmorand : 1 note(s) écrite(s) hors de cet appairage : gardée(s) sur ce poste, jamais envoyée(s)";
    EXPECT_NE(journal.find(ligne), std::string::npos) << journal;
    // The first and the last place where the line is found are the same, so it was written exactly
    // once.
    EXPECT_EQ(journal.find(ligne), journal.rfind(ligne)) << journal;
    std::lock_guard verrou(banc.essai.coeur->verrou_notes);
    const auto gardees = notes::lire_notes(*banc.essai.coeur);
    ASSERT_EQ(gardees.size(), 1u);
    EXPECT_EQ(gardees[0].texte, "Note prise pour le poste 7");
    EXPECT_TRUE(gardees[0].refusee);
}

// Same office address, another station name: the name alone is enough to make it a different
// pairing.
TEST_F(Banc, NoteGardeeNeSuitPasUnAutrePoste) { note_puis_autre_appairage(*this, service.origine(), "poste-9"); }

// The same station name at another office: the fake answers on its other name, localhost.
TEST_F(Banc, NoteGardeeNeSuitPasUnAutreCabinet) {
    auto autre = service.origine();
    // Replaces the nine characters of the address and keeps the rest, port included. The server
    // reached is the same, but the origin's text differs, and with an unchanged station name that
    // is all that sets the two pairings apart.
    autre.replace(autre.find("127.0.0.1"), 9, "localhost");
    note_puis_autre_appairage(*this, autre, "poste-7");
}

// A note the service refused is kept but never offered again, and holds back none stored after
// it; one it could not take goes with the next clean pass of the event sender.
TEST_F(Banc, NoteRefuseeNeBloqueRien) {
    appairer();
    const std::string chemin = std::string(api::CHEMIN_BASE) + "/notes";
    // Counts each request to the notes path whatever its answer, so refused and failed attempts
    // are included.
    const auto envois = [&] {
        std::size_t n = 0;
        for (const auto& r : service.requetes()) n += r.value("chemin", "") == chemin;
        return n;
    };
    // Gives the text and the refused flag of each stored note in stored order, taking verrou_notes
    // for the read.
    const auto gardees = [&] {
        std::lock_guard verrou(essai.coeur->verrou_notes);
        std::vector<std::pair<std::string, bool>> g;
        for (const auto& n : notes::lire_notes(*essai.coeur)) g.emplace_back(n.texte, n.refusee);
        return g;
    };
    using Gardees = std::vector<std::pair<std::string, bool>>;
    service.incident({{"chemin", chemin}, {"statut", 400}, {"corps", R"({"error":"note refusée"})"}});
    EXPECT_EQ(notes::envoyer_note(essai.coeur, "a1", "n1").valeur(), "gardee_localement");
    // Two failures are needed, one for n2 and one for n3. Unlike the 400 given to n1, a 503 leaves
    // a note free to be sent again.
    service.incident({{"chemin", chemin}, {"statut", 503}, {"corps", "{}"}, {"fois", 2}});
    EXPECT_EQ(notes::envoyer_note(essai.coeur, "a2", "n2").valeur(), "gardee_localement");
    EXPECT_EQ(notes::envoyer_note(essai.coeur, "a3", "n3").valeur(), "gardee_localement");
    EXPECT_EQ(gardees(), (Gardees{{"n1", true}, {"n2", false}, {"n3", false}}));

    // Sent again: n2 refused this time, n3 goes all the same; n1 is not asked for.
    service.incident({{"chemin", chemin}, {"statut", 422}, {"corps", "{}"}});
    file::passe_file(essai.coeur);
    EXPECT_EQ(gardees(), (Gardees{{"n1", true}, {"n2", true}}));
    // A second pass with nothing left to offer: both remaining notes are refused, so it must send
    // none.
    file::passe_file(essai.coeur);
    // Three first attempts, then n2 and n3 once more, make five. A sixth would mean that a refused
    // note had been offered again.
    EXPECT_EQ(envois(), 5u);
    const auto recues = service.cabinet().at("notes");
    ASSERT_EQ(recues.size(), 1u);
    EXPECT_EQ(recues[0].at("texte"), "n3");
}

TEST_F(Banc, NoteEnvoyeeOuRefusee) {
    appairer();
    // No call or history line has this id. The note still goes out, with a null number, and the id
    // is remembered as annotated.
    auto envoyee = notes::envoyer_note(essai.coeur, "inconnu", "Bien reçu");
    ASSERT_TRUE(envoyee);
    EXPECT_EQ(*envoyee, "envoyee");
    EXPECT_TRUE(service.cabinet().at("notes").at(0).at("numero").is_null());
    EXPECT_TRUE(lire([](auto& e) { return e.appels_annotes.contains("inconnu"); }));

    std::string longue;
    // 10,000 accented letters take 20,000 bytes and are accepted, so the limit counts characters.
    // One more letter makes 10,001 and is refused.
    for (int i = 0; i < 10'000; ++i) longue += "é";
    EXPECT_TRUE(notes::envoyer_note(essai.coeur, "a1", longue));
    EXPECT_EQ(notes::envoyer_note(essai.coeur, "a1", longue + "e").erreur(), notes::NOTE_TROP_LONGUE);
    // The no-break space and the ideographic space count as blanks too, so a note made only of
    // them is empty.
    EXPECT_EQ(notes::envoyer_note(essai.coeur, "a1", " \t\u00a0\u3000").erreur(), notes::NOTE_VIDE);
}

}  // namespace
}  // namespace quorlin::velmorand::essai
