/*
 * Exercises the station's video calls, first its parsers with plain values, then its polling and
 * gestures against a fake switchboard and a clock the tests move by hand. Each call to passe_visio
 * runs one polling turn and returns the delay before the next one; on the way it fills the offered
 * calls, the history, the ringer and the notifications. The gestures then act on that same state,
 * so tests run a turn before they accept or hang up an offered call. A scripted incident replaces
 * the fake's reply to one matching request and must be queued before the turn or gesture that
 * sends it. State is read under the core's lock because some tests act from a second thread.
 */
#include "standard/visio.hpp"

#include "coeur/sonnerie_visio.hpp"
#include "coffre/comptes.hpp"
#include "commun/temps.hpp"
#include "faux/attente.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"

#include "poste_essai.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorlin::standard::visio {
namespace {

using namespace std::chrono_literals;
using Json = faux::Standard::Json;

// 43 characters is the key length a link must carry: the same key less its first character is
// refused below.
const std::string CLE(43, 'k');
// The room identifier after /v/ has 32 characters; the table below also tries 31, and 31 followed
// by a percent sign.
const std::string SALLE = "/v/abcdefghijklmnopqrstuvwxyz012345";

TEST(Visio, LiensDeSalle) {
    struct Cas {
        std::string lien;
        // Empty when the link must be refused, otherwise the normalised link.
        std::optional<std::string> attendu;
    };
    // An accepted link comes back trimmed, with scheme and host in lower case and port 443
    // dropped, while 8443 stays. Refusals cover plain http, any query (even a bare question mark),
    // user information (even empty), another path and a fragment with anything beyond the auto and
    // e2e parts.
    const Cas cas[] = {
        {"https://salle.exemple.re" + SALLE, "https://salle.exemple.re" + SALLE},
        {"  HTTPS://Salle.EXEMPLE.re:443" + SALLE + "#auto  ", "https://salle.exemple.re" + SALLE + "#auto"},
        {"https://s.re:8443" + SALLE + "#auto-audio", "https://s.re:8443" + SALLE + "#auto-audio"},
        {"https://s.re" + SALLE + "#auto&e2e=" + CLE, "https://s.re" + SALLE + "#auto&e2e=" + CLE},
        {"https://s.re" + SALLE + "#e2e=" + CLE, "https://s.re" + SALLE + "#e2e=" + CLE},
        {"http://s.re" + SALLE, std::nullopt},
        {"https://s.re" + SALLE + "?x=1", std::nullopt},
        {"https://s.re" + SALLE + "?", std::nullopt},
        {"https://moi@s.re" + SALLE, std::nullopt},
        {"https://@s.re" + SALLE, std::nullopt},
        {"https://s.re/v/abcdefghijklmnopqrstuvwxyz01234", std::nullopt},
        {"https://s.re/v/abcdefghijklmnopqrstuvwxyz01234%", std::nullopt},
        {"https://s.re/w/abcdefghijklmnopqrstuvwxyz012345", std::nullopt},
        {"https://s.re" + SALLE + "#autre", std::nullopt},
        {"https://s.re" + SALLE + "#auto&e2e=" + CLE + "&x", std::nullopt},
        {"https://s.re" + SALLE + "#auto&e2e=" + CLE.substr(1), std::nullopt},
        {"javascript:alert(1)", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.lien);
        EXPECT_EQ(valider_lien_visio(c.lien), c.attendu);
    }
    // The extractor takes the fragment without its leading hash sign. A repeated auto makes the
    // whole fragment invalid, so the key is not returned even though it is well formed.
    EXPECT_EQ(extraire_cle_lien_visio("auto-audio&e2e=" + CLE), CLE);
    EXPECT_EQ(extraire_cle_lien_visio("auto&auto&e2e=" + CLE), std::nullopt);
}

TEST(Visio, Lecteurs) {
    // The parser's result is dereferenced unchecked, so each text given here must be valid JSON;
    // only its content may be wrong.
    const auto entrante = [](std::string_view texte) { return lire_visio_entrante(*commun::json::analyser(texte)); };
    EXPECT_EQ(entrante(R"({"appel":"v-1234","de":{"nom":" Ana ","poste":"201"},"depuis":"d"})"),
              (VisioEntrante{"v-1234", {"Ana", "201"}, "d", std::nullopt}));
    // Without a name, the extension stands in for it, so the user still sees who is calling.
    EXPECT_EQ(entrante(R"({"appel":"v-1234","de":{"poste":"201"}})")->de, (ParticipantVisio{"201", "201"}));
    EXPECT_EQ(entrante(R"({"appel":"v-1234"})")->de, (ParticipantVisio{"Un collègue", std::nullopt}));
    // Here the caller is a bare string instead of an object: it is taken as the name, and 100
    // characters are cut to 80.
    EXPECT_EQ(entrante(R"({"appel":"v-1234","de":")" + std::string(100, 'x') + "\"}")->de.nom, std::string(80, 'x'));
    // The identifier becomes a segment of the request paths, as in /appels/v-100001/occupe, so one
    // holding a slash is refused. The next case is refused with only three characters.
    EXPECT_EQ(entrante(R"({"appel":"v/123"})"), std::nullopt);
    EXPECT_EQ(entrante(R"({"appel":"v12"})"), std::nullopt);

    // The reply has no identifier, so the one already known is used. A state outside the accepted
    // set reads as "termine", and the unknown role and the http link are dropped rather than
    // failing the whole reply.
    const auto appel = lire_appel_visio(R"({"etat":"en_attente","role":"autre","lien":"http://x/v/1"})", "connu-1");
    ASSERT_TRUE(appel);
    EXPECT_EQ(*appel, (AppelVisio{"connu-1", "termine", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt}));
    // With neither an identifier in the reply nor a known one, there is no call to return.
    EXPECT_EQ(lire_appel_visio(R"({"etat":"sonne"})", std::nullopt), std::nullopt);
    // Missing optional fields are written as null, not left out, and the key order is fixed since
    // the text is compared whole.
    EXPECT_EQ(commun::json::ecrire(commun::json::valeur(*lire_appel_visio(
                  R"({"appel":"abc123","etat":"accepte","role":"appele","de":{"nom":"Ana"}})", std::nullopt))),
              R"({"appel":"abc123","etat":"accepte","role":"appele","de":{"nom":"Ana","poste":null},"vers":null,)"
              R"("lien":null,"expire":null})");

    struct Cas {
        std::optional<std::string> numero, attendu;
    };
    // The sip prefix, the host and the parameters are stripped before the check. Short extensions
    // and p- identifiers pass; outside numbers such as 0612345678 and an empty user part give
    // nothing.
    const Cas collegues[] = {
        {"sip:+33612345678@pbx", std::nullopt}, {"sip:p-201;transport=tls", "p-201"}, {" 201 ", "201"},
        {"0612345678", std::nullopt},           {"sip:@pbx", std::nullopt},            {std::nullopt, std::nullopt},
    };
    for (const auto& c : collegues) EXPECT_EQ(extraire_identifiant_collegue(c.numero), c.attendu);
}

TEST(Visio, DatesDuStandardDansLHistorique) {
    const auto maintenant = commun::temps::lire_rfc3339("2026-12-15T10:00:00Z").valeur();
    // What is expected whenever the switchboard's date can't be used: the current time, in the
    // same millisecond UTC form.
    const std::string locale = "2026-12-15T10:00:00.000Z";
    struct Cas {
        std::optional<std::string> date;
        std::string attendue;
    };
    // Offsets are converted to UTC, so 09:58 at +04:00 becomes 05:58, and fractions end up with
    // three digits. A date that is missing, unreadable, without an offset or too far from now
    // gives way to local time; two days ahead is already too far.
    const Cas cas[] = {
        {"2026-12-15T09:58:00+04:00", "2026-12-15T05:58:00.000Z"},
        {"2026-12-15T09:58:00.123456Z", "2026-12-15T09:58:00.123Z"},
        {std::nullopt, locale},
        {"hier", locale},
        {"2026-12-15 09:58", locale},
        {"1970-01-01T00:00:00Z", locale},
        {"9999-12-31T23:59:59Z", locale},
        {"2026-12-17T10:00:00Z", locale},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.date.value_or("aucune"));
        EXPECT_EQ(date_historique(c.date, maintenant), c.attendue);
    }
}

// ---- Against the fake switchboard -----------------------------------------------------------

using essais::COMPTE_POSTE;

// A ringer that keeps what it was asked.
struct SonnerieEnregistree final : moteur::sonnerie_native::LecteurSonnerie {
    // Guards the journal in the play, stop and read calls alike.
    std::mutex verrou;
    std::vector<std::string> journal;
    bool sonnerie_disponible() override { return true; }
    // Reports success without using the sound, so the caller believes the ring has started and
    // must later stop it.
    commun::Resultat<void> jouer_sonnerie(std::span<const std::uint8_t>, const std::optional<std::string>&) override {
        std::lock_guard g(verrou);
        journal.push_back("joue");
        return {};
    }
    void arreter_sonnerie() override {
        std::lock_guard g(verrou);
        journal.push_back("arrete");
    }
    // Returns a copy, so a test can compare it after the lock is released.
    std::vector<std::string> lire() {
        std::lock_guard g(verrou);
        return journal;
    }
};

// Each test gets its own fake switchboard and its own core, with the station's account already
// linked. CoeurEssai supplies the core, the clock, the vault and the recording bridge used
// unqualified below.
struct BancVisio : ::testing::Test, faux::CoeurEssai {
    faux::Standard standard;
    // The same object goes through every turn of a test; the growing failure delays of the
    // calendar test depend on that continuity.
    EtatSurveillance surveillance;
    // Shared with the core, so the test can still read the journal of the ringer the core is
    // using.
    std::shared_ptr<SonnerieEnregistree> sonnerie = std::make_shared<SonnerieEnregistree>();

    BancVisio() {
        // The account must exist on the fake and the client must point at it before any turn runs,
        // otherwise the first request would fail and the delays would start on the failure scale.
        standard.ajouter_compte(COMPTE_POSTE.utilisateur, COMPTE_POSTE.motDePasse);
        client_standard::definir_configuration_standard({standard.adresse_appairage(), standard.fichier_ac()});
        (void)coffre::comptes::ecrire_compte_standard(*coffre, COMPTE_POSTE);
        // The occupant tables are the process's: nothing left by an earlier test.
        client_standard::definir_jeton_occupant(COMPTE_POSTE.utilisateur, std::nullopt);
        (void)client_standard::prendre_refus_occupant(COMPTE_POSTE.utilisateur);
        surveillance = preparer_surveillance();
        std::lock_guard verrou(coeur->sonnerie.verrou);
        coeur->sonnerie.valeur = sonnerie;
    }
    // Replaces the whole list, it does not add to it: a call left out of the next offer is seen by
    // the station as withdrawn.
    void offrir(Json entrants) {
        standard.commander({{"commande", "donnee"},
                            {"nom", "visio"},
                            {"valeur", {{"entrants", std::move(entrants)}, {"appels", Json::object()}}}});
    }
    static Json entrante(const std::string& id, const std::string& nom, const std::string& poste) {
        return Json{{"appel", id}, {"de", {{"nom", nom}, {"poste", poste}}}, {"depuis", "2024-06-01T09:00:00Z"}};
    }
    // Puts the phone call straight into the state without publishing it, so ringer and offers
    // react only at the next turn or publication. The engine identifier built here is the one
    // expected back as "bascule" when switching to video.
    void au_telephone(const std::string& numero, coeur::appel::PhaseAppel phase = coeur::appel::PhaseAppel::EnCours) {
        coeur::appel::Appel a;
        a.id = "appel-" + numero;
        a.numero = numero;
        a.phase = phase;
        a.idMoteur = "moteur-" + numero;
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.appels.push_back(std::move(a));
    }
    // The requests the fake received on that path, in order.
    std::vector<Json> requetes(const std::string& chemin) {
        std::vector<Json> trouvees;
        // Entries without a path compare as an empty string instead of throwing.
        for (const auto& r : standard.requetes())
            if (r.value("chemin", "") == chemin) trouvees.push_back(r);
        return trouvees;
    }
    template <class F>
    auto lire(F f) {
        // The lock is held while f runs. The auto return type yields a value, never a reference,
        // so the result stays usable once the lock is gone.
        std::lock_guard verrou(coeur->verrou);
        return f(coeur->etat);
    }
};

TEST_F(BancVisio, CalendrierDeLaSurveillance) {
    // Nothing offered and a reply at once (the clock does not move): the 3 s pause.
    standard.incident({{"chemin", "/postes/visio/entrants"}, {"statut", 200}, {"corps", R"({"appels":[]})"}});
    EXPECT_EQ(passe_visio(coeur, surveillance), 3s);
    EXPECT_EQ(requetes("/postes/visio/entrants").back()["requete"], "attendre=25");

    // Held by the relay while the clock moves on: the next turn comes at once.
    const auto tenue = requetes("/postes/visio/entrants").size() + 1;
    // The thread waits for the request to arrive before moving the clock. Were the clock moved
    // earlier, the turn would measure no waiting and return 3 s instead of 0.
    std::thread arrivee([&] {
        (void)essais::attendre_que([&] { return requetes("/postes/visio/entrants").size() >= tenue; });
        horloge->avancer(2'500);
        offrir(Json::array({entrante("v-100001", "Ana", "202")}));
    });
    EXPECT_EQ(passe_visio(coeur, surveillance), 0ms);
    // The thread captures locals by reference, so it has to end before they do.
    arrivee.join();

    struct Pas {
        int statut;
        std::chrono::milliseconds attente;
    };
    // Ordinary failures double from 5 s up to a 120 s ceiling, while 401, 404 and 429 have delays
    // of their own. The 401 still counts as the third failure: the 500 after it gives 40 s, which
    // is 5 doubled three times, not 20.
    const Pas pas[] = {{500, 5s},   {503, 10s},   {401, 600s}, {500, 40s},  {404, 900s}, {429, 60s},
                       {500, 120s}, {500, 120s}, {500, 120s}, {500, 120s}, {500, 120s}};
    for (const auto& p : pas) {
        SCOPED_TRACE(p.statut);
        standard.incident({{"chemin", "/postes/visio/entrants"}, {"statut", p.statut}, {"corps", "{}"}});
        EXPECT_EQ(passe_visio(coeur, surveillance), p.attente);
    }
    standard.incident({{"chemin", "/postes/visio/entrants"}, {"statut", 200}, {"corps", "[]"}});
    EXPECT_EQ(passe_visio(coeur, surveillance), 120s);  // unreadable: one more failure
    EXPECT_EQ(passe_visio(coeur, surveillance), 3s);
    // The successful turn just before cleared the failure count, so this failure starts again at 5
    // s instead of 120.
    standard.incident({{"chemin", "/postes/visio/entrants"}, {"statut", 500}});
    EXPECT_EQ(passe_visio(coeur, surveillance), 5s);

    // A wake-up while the request is held drops it: the next turn starts at once.
    offrir(Json::array());
    // The list was emptied first so that the fake holds the request; with a call still listed it
    // would answer at once and there would be nothing to wake.
    const auto retenue = requetes("/postes/visio/entrants").size() + 1;
    std::thread reveil([&] {
        (void)essais::attendre_que([&] { return requetes("/postes/visio/entrants").size() >= retenue; });
        coeur->signal_visio.reveiller();
    });
    EXPECT_EQ(passe_visio(coeur, surveillance), 0ms);
    reveil.join();
}

TEST(VisioSansPoste, NonRelieAttendUneMinute) {
    // No account is stored in this bench, so there is no station to poll for and the turn only
    // sets a one-minute delay.
    faux::CoeurEssai banc;
    auto surveillance = preparer_surveillance();
    EXPECT_EQ(passe_visio(banc.coeur, surveillance), 60s);
}

TEST_F(BancVisio, OffreNotificationEtManquee) {
    offrir(Json::array({entrante("v-100001", "Ana", "202"), entrante("v-100002", "Bob", "203")}));
    EXPECT_EQ(passe_visio(coeur, surveillance), 3s);
    // One notification for the list, naming its first caller; the page gets the list.
    EXPECT_EQ(pont->notifications_appels(),
              (std::vector<faux::PontEnregistreur::Notification>{{"entrant", "Appel vidéo", "Ana vous appelle en vidéo."}}));
    ASSERT_EQ(pont->visios_entrants().size(), 1u);
    // The payload is the second element of the recorded event, and Bob is second in it: the page
    // receives both calls although the notification names only Ana.
    EXPECT_EQ(pont->visios_entrants().back()[1]["de"], (Json{{"nom", "Bob"}, {"poste", "203"}}));
    // Two calls arriving together start the ringer once.
    EXPECT_EQ(sonnerie->lire(), (std::vector<std::string>{"joue"}));
    // Listed again: nothing new.
    EXPECT_EQ(passe_visio(coeur, surveillance), 3s);
    EXPECT_EQ(pont->notifications_appels().size(), 1u);

    // Ana withdraws hers: one missed line, kept once even when it comes back and goes again.
    for (int tour = 0; tour < 2; ++tour) {
        // Ana disappears in both rounds. The first adds her missed line, the second must find it
        // already there, since history lines are keyed by the call identifier.
        offrir(Json::array({entrante("v-100002", "Bob", "203")}));
        (void)passe_visio(coeur, surveillance);
        offrir(Json::array({entrante("v-100001", "Ana", "202"), entrante("v-100002", "Bob", "203")}));
        (void)passe_visio(coeur, surveillance);
    }
    // Both calls were listed again by the last round, so this empty list withdraws the two of
    // them. It is scripted because the fake would hold a request while it has nothing to offer.
    standard.incident({{"chemin", "/postes/visio/entrants"}, {"statut", 200}, {"corps", R"({"appels":[]})"}});
    (void)passe_visio(coeur, surveillance);
    const auto historique = lire([](auto& e) { return e.historique; });
    ASSERT_EQ(historique.size(), 2u);
    // The latest line comes first: Bob's was added by the final turn, Ana's in the first round.
    EXPECT_EQ(historique[0].id, "visio-v-100002");
    EXPECT_EQ(historique[1].id, "visio-v-100001");
    EXPECT_EQ(historique[1].numero, "202");
    EXPECT_EQ(historique[1].nom, "Ana");
    EXPECT_EQ(historique[1].debut, "2024-06-01T09:00:00.000Z");
    EXPECT_TRUE(historique[1].video && historique[1].manque && !historique[1].vu);
    EXPECT_EQ(sonnerie->lire().back(), "arrete");
}

TEST_F(BancVisio, OccupeUneSeuleFoisPendantUnAppel) {
    // Offered first, then the user takes a phone call: answered busy, and missed once.
    offrir(Json::array({entrante("v-100001", "Ana", "202")}));
    (void)passe_visio(coeur, surveillance);
    // The call is added after the offer was shown, so the next turn has to withdraw an offer
    // already made as well as turn away a new one.
    au_telephone("0612345678");
    // Still listed by the relay at the next fetch: not answered again.
    for (int tour = 0; tour < 2; ++tour) {
        offrir(Json::array({entrante("v-100001", "Ana", "202"), entrante("v-100003", "Cy", "204")}));
        (void)passe_visio(coeur, surveillance);
    }
    EXPECT_EQ(requetes("/postes/visio/appels/v-100001/occupe").size(), 1u);
    EXPECT_EQ(requetes("/postes/visio/appels/v-100003/occupe").size(), 1u);
    const auto e = lire([](auto& e) { return std::make_pair(e.visios_entrantes.size(), e.historique.size()); });
    // Nothing stays on offer and there is a single history line. Ana's call had been shown to the
    // user; Cy's was answered busy on arrival and leaves no line.
    EXPECT_EQ(e, std::make_pair(std::size_t{0}, std::size_t{1}));
    EXPECT_EQ(lire([](auto& e) { return e.historique[0].id; }), "visio-v-100001");

    // The colleague on the line switching to video is offered; a 404 on "occupe" gets "refuser".
    au_telephone("sip:205@pbx");
    standard.incident({{"chemin", "/postes/visio/appels/v-100006/occupe"}, {"statut", 404}, {"corps", "{}"}});
    offrir(Json::array({entrante("v-100005", "Dan", "205"), entrante("v-100006", "Eve", "206")}));
    (void)passe_visio(coeur, surveillance);
    // Only Dan remains: his extension, 205, matches the number on the line, while Eve's does not.
    EXPECT_EQ(lire([](auto& e) { return e.visios_entrantes.size(); }), 1u);
    EXPECT_EQ(requetes("/postes/visio/appels/v-100006/refuser").size(), 1u);
    // No ring while on the phone.
    EXPECT_TRUE(sonnerie->lire().empty() || sonnerie->lire().back() == "arrete");
}

TEST_F(BancVisio, SonnerieTrenteCinqSecondes) {
    offrir(Json::array({entrante("v-100001", "Ana", "202")}));
    (void)passe_visio(coeur, surveillance);
    EXPECT_EQ(sonnerie->lire(), (std::vector<std::string>{"joue"}));
    // Ana's call has been ringing for 30 s when Bob's arrives, so each call has its own age.
    horloge->avancer(30'000);
    offrir(Json::array({entrante("v-100001", "Ana", "202"), entrante("v-100002", "Bob", "203")}));
    (void)passe_visio(coeur, surveillance);
    horloge->avancer(10'000);
    coeur::sonnerie_visio::mettre_a_jour_sonnerie_visio(*coeur);  // the first is 40 s old, the second 10 s: still ringing
    EXPECT_EQ(sonnerie->lire(), (std::vector<std::string>{"joue"}));
    // At 65 s Bob's call is 35 s old and reaches the limit too. The ring stops only when no
    // offered call is younger than that, and the journal shows it was never restarted in between.
    horloge->avancer(25'000);
    coeur::sonnerie_visio::mettre_a_jour_sonnerie_visio(*coeur);
    EXPECT_EQ(sonnerie->lire(), (std::vector<std::string>{"joue", "arrete"}));

    // A new call rings again; a phone call that starts silences it at its publication.
    offrir(Json::array({entrante("v-100003", "Cy", "204")}));
    (void)passe_visio(coeur, surveillance);
    EXPECT_EQ(sonnerie->lire().back(), "joue");
    // A phone call that is merely ringing is enough to silence the video ring.
    au_telephone("0612345678", coeur::appel::PhaseAppel::Sonne);
    coeur::etat_interface::publier_etat(*coeur);
    EXPECT_EQ(sonnerie->lire().back(), "arrete");
}

TEST_F(BancVisio, Gestes) {
    offrir(Json::array({entrante("v-100001", "Ana", "202"), entrante("v-100002", "Bob", "203")}));
    (void)passe_visio(coeur, surveillance);

    // Accepted: off the offer and silent before the request; the station's call.
    auto accepte = executer_geste_visio(*coeur, "v-100001", "accepter");
    ASSERT_TRUE(accepte.ok()) << accepte.erreur().texte;
    EXPECT_EQ(accepte->etat, "accepte");
    EXPECT_EQ(lire([](auto& e) { return e.visio_courante; }), "v-100001");
    EXPECT_EQ(lire([](auto& e) { return e.visios_entrantes.size(); }), 1u);

    // A hang-up the switchboard refuses still leaves the station free for video (nothing else
    // would, and every later call would be answered busy); the next hang-up reaches the relay
    // again.
    standard.incident({{"chemin", "/postes/visio/appels/v-100001/raccrocher"}, {"statut", 503}, {"corps", "{}"}});
    auto refuse = executer_geste_visio(*coeur, "v-100001", "raccrocher");
    ASSERT_FALSE(refuse.ok());
    EXPECT_EQ(refuse.erreur().statut, 503);
    EXPECT_EQ(lire([](auto& e) { return e.visio_courante; }), std::nullopt);
    auto fin = executer_geste_visio(*coeur, "v-100001", "raccrocher");
    ASSERT_TRUE(fin.ok());
    EXPECT_EQ(fin->etat, "termine");
    // Twice: the second is answered here, without a request.
    auto encore = executer_geste_visio(*coeur, "v-100001", "raccrocher");
    ASSERT_TRUE(encore.ok());
    EXPECT_EQ(*encore, (AppelVisio{"v-100001", "termine", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt}));
    // Two requests for three hang-ups: the one answered 503 and the successful one. The third
    // found the call already over.
    EXPECT_EQ(requetes("/postes/visio/appels/v-100001/raccrocher").size(), 2u);
    EXPECT_EQ(lire([](auto& e) { return e.visio_courante; }), std::nullopt);

    // A failed answer keeps the call the station's until a gesture ends it; then the next call
    // is offered, not answered busy.
    standard.incident({{"chemin", "/postes/visio/appels/v-100002/accepter"}, {"statut", 500}});
    // The relay may have recorded the answer despite the error, so the station keeps the call as
    // its own instead of putting it back on offer.
    EXPECT_FALSE(executer_geste_visio(*coeur, "v-100002", "accepter").ok());
    EXPECT_EQ(lire([](auto& e) { return e.visio_courante; }), "v-100002");
    ASSERT_TRUE(executer_geste_visio(*coeur, "v-100002", "annuler").ok());
    EXPECT_EQ(lire([](auto& e) { return e.visio_courante; }), std::nullopt);
    offrir(Json::array({entrante("v-100007", "Fay", "207")}));
    (void)passe_visio(coeur, surveillance);
    EXPECT_EQ(lire([](auto& e) { return e.visios_entrantes.size(); }), 1u);
    EXPECT_TRUE(requetes("/postes/visio/appels/v-100007/occupe").empty());

    // Busy answered to a relay that does not know the gesture: refused instead.
    standard.incident({{"chemin", "/postes/visio/appels/v-100007/occupe"}, {"statut", 404}, {"corps", "{}"}});
    auto occupe = executer_geste_visio(*coeur, "v-100007", "occupe");
    ASSERT_TRUE(occupe.ok()) << occupe.erreur().texte;
    // The state is that of the fallback request, not of the gesture asked for.
    EXPECT_EQ(occupe->etat, "refuse");
    EXPECT_EQ(requetes("/postes/visio/appels/v-100007/refuser").size(), 1u);

    // Refused locally: nothing sent.
    EXPECT_EQ(executer_geste_visio(*coeur, "v/1", "accepter").erreur().texte, APPEL_INCONNU);
    EXPECT_EQ(executer_geste_visio(*coeur, "v-100007", "ignorer").erreur().texte, APPEL_INCONNU);
}

TEST_F(BancVisio, AppelerSuivreEtSallesClients) {
    EXPECT_EQ(visio_appeler(*coeur, "p 202", std::nullopt).erreur().texte, COLLEGUE_INCONNU);
    // On the phone with p-203, the station may call only that colleague on video, as a switch of
    // the current call; calling p-202 asks the user to end the call first.
    au_telephone("sip:p-203@pbx");
    EXPECT_EQ(visio_appeler(*coeur, "p-202", std::nullopt).erreur().texte, TERMINER_APPEL);
    auto appel = visio_appeler(*coeur, "p-203", "org-1");
    ASSERT_TRUE(appel.ok()) << appel.erreur().texte;
    EXPECT_EQ(appel->etat, "sonne");
    EXPECT_EQ(requetes("/postes/visio/appels").back()["corps"], R"({"bascule":"moteur-sip:p-203@pbx","cible":"p-203","organisation":"org-1"})");
    EXPECT_EQ(lire([](auto& e) { return e.visio_courante; }), appel->appel);
    ASSERT_TRUE(appel->lien);
    EXPECT_TRUE(appel->lien->starts_with(standard.origine() + "/v/"));

    // The state polled: the ordinary client and no wait when none is asked; an unknown state
    // is not passed on; a call over is no longer the station's.
    ASSERT_TRUE(visio_etat(*coeur, appel->appel, std::nullopt, "inconnu").ok());
    EXPECT_EQ(requetes("/postes/visio/appels/" + appel->appel).back()["requete"], "attendre=0");
    ASSERT_TRUE(executer_geste_visio(*coeur, appel->appel, "annuler").ok());
    // The requested wait of 60 s is brought down to 25, the same as the polling wait, and the
    // known state is sent along with it.
    auto suivi = visio_etat(*coeur, appel->appel, 60, "sonne");
    ASSERT_TRUE(suivi.ok());
    EXPECT_EQ(suivi->etat, "annule");
    EXPECT_EQ(requetes("/postes/visio/appels/" + appel->appel).back()["requete"], "attendre=25&etat=sonne");
    EXPECT_EQ(visio_etat(*coeur, "inconnu-1", std::nullopt, std::nullopt).erreur().texte, "appel inconnu");

    auto canaux = visio_canaux(*coeur, " +262 692 12 34 56", "");
    ASSERT_TRUE(canaux.ok());
    EXPECT_EQ(*canaux, (Json{{"fiche", true}, {"sms", true}, {"email", false}, {"raison", "Aucune adresse de courriel connue."}}));
    // Spaces are removed and the plus sign is encoded, as a bare one in a query can be read as a
    // space. The empty organisation is left out altogether.
    EXPECT_EQ(requetes("/postes/visio/client").back()["requete"], "numero=%2B262692123456");
    EXPECT_EQ(visio_canaux(*coeur, "abc", std::nullopt).erreur().texte, NUMERO_ILLISIBLE);

    EXPECT_EQ(visio_client(*coeur, "0692", "fax", std::nullopt).erreur().texte, CANAL_INCONNU);
    auto salle = visio_client(*coeur, "0692 12", "sms", std::nullopt);
    ASSERT_TRUE(salle.ok());
    EXPECT_EQ((*salle)["issue"], "simule");
    EXPECT_EQ((*salle)["message"], "Lien de visio simulé.");
    EXPECT_EQ(requetes("/postes/visio/client").back()["corps"], R"({"canal":"sms","numero":"069212"})");
    // The method is given because the channel lookup uses this same path. A 200 reply is still
    // refused when its member link is not a valid https room link.
    standard.incident({{"methode", "POST"}, {"chemin", "/postes/visio/client"}, {"statut", 200},
                       {"corps", R"({"lienMembre":"http://x/v/abcdefghijklmnopqrstuvwxyz012345"})"}});
    EXPECT_EQ(visio_client(*coeur, "0692", "lien", std::nullopt).erreur().texte, LIEN_CLIENT_INVALIDE);
}

TEST_F(BancVisio, AppelChiffreManque) {
    const std::string id(32, 'a');
    noter_appel_compte_manque(*coeur, id, std::string(" Zoé ") + std::string(200, 'z'), true, "2024-06-01T08:00:00Z");
    // Same identifier again: neither a second history line nor a second notification follows.
    noter_appel_compte_manque(*coeur, id, "Zoé", true, std::nullopt);
    // Identifiers of the wrong length or with a capital letter are ignored silently, so the count
    // of one below covers these two calls as well.
    noter_appel_compte_manque(*coeur, std::string(31, 'a'), "x", false, std::nullopt);
    noter_appel_compte_manque(*coeur, std::string(31, 'a') + "A", "x", false, std::nullopt);
    const auto historique = lire([](auto& e) { return e.historique; });
    ASSERT_EQ(historique.size(), 1u);
    EXPECT_EQ(historique[0].id, "compte-" + id);
    EXPECT_EQ(historique[0].debut, "2024-06-01T08:00:00.000Z");
    const auto notifications = pont->notifications_appels();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].titre, "Appel vidéo chiffré manqué");
    // The name given was over 200 characters long, and this ending must still close the text.
    EXPECT_TRUE(notifications[0].texte.ends_with(" · Personnel"));
}

}  // namespace
}  // namespace quorlin::standard::visio
