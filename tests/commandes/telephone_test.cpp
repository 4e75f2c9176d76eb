// The phone services and permission questions as this desktop answers them, the contact
// numbers' one international form with their digests, and the position shared for a while: its
// cycles on a clock the test moves, its end, its stop and its replacement.

#include "commandes/autorisations_systeme.hpp"
#include "commandes/telephone.hpp"

#include "commun/json.hpp"
#include "commun/temps.hpp"
#include "faux/application_faux.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/environnement.hpp"
#include "faux/geoclue_faux.hpp"
#include "faux/horloge_faux.hpp"
#include "natif/services_linux.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <variant>
#include <vector>
#include <functional>
#include <stdexcept>

using namespace quorlin;
using namespace quorlin::commandes::telephone;

namespace {

// The application with the desktop's native services, as set-up registers them, asking their
// position of a bus where no location service answers.
struct TelephoneEssai : ::testing::Test, faux::ApplicationFaux {
    faux::GeoclueFaux geoclue{{.avec_service = false}};
    TelephoneEssai() { installer_services(geoclue.adresse()); }
    void installer_services(const std::string& bus_geoclue) {
        natif::services_linux::ConfigurationNatif configuration;
        configuration.geoclue.adresse_bus = bus_geoclue;
        application.natif = std::make_shared<natif::services_natifs::EtatNatif>();
        application.natif->services = std::make_shared<natif::services_linux::ServicesNatifsLinux>(
            std::make_shared<faux::CoffreMemoire>(), configuration);
    }
};

TEST(Telephone, NormalisationDesNumeros) {
    struct Cas {
        std::string_view brut;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {"06 12 34 56 78", "+33612345678"},
        {"+33 (0)6 12 34 56 78", "+33612345678"},
        {"0692 12 34 56", "+262692123456"},
        {"0596-12-34-56", "+596596123456"},
        {"0508.12.34.56", "+508508123456"},
        {"0033 6 12 34 56 78", "+33612345678"},
        {"06/12\u00A034\u202F56(78)", "+33612345678"},
        {"+0612345678", std::nullopt},
        {"+1234567", std::nullopt},
        {"+1234567890123456", std::nullopt},
        {"612345678", std::nullopt},
        {"00", std::nullopt},
        {"001234567", std::nullopt},
        {"06 12 34 56 7A", std::nullopt},
        {"06 12 34+56 78", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.brut));
        EXPECT_EQ(normaliser_numero_contact(c.brut), c.attendu);
    }
}

TEST(Telephone, ContactsNormalisesEtEmpreintes) {
    const natif::services_natifs::ReponseContacts reponse{
        "accordee", *commun::json::analyser(R"([{"nom": "  ", "numeros": ["06 12 34 56 78", "+33 (0)6 12 34 56 78", "abc", 7]},
                                                {"nom": "Sans numéro", "numeros": ["12"]},
                                                {"nom": " Bob ", "numeros": ["0692123456"]},
                                                {"nom": "Illisible", "numeros": "0692123456"}, "0692123456"])")};
    // The digests, computed apart: sha256("tel:+33612345678") and sha256("tel:+262692123456").
    EXPECT_EQ(commun::json::ecrire(resultat_contacts(reponse)),
              R"({"autorisation":"accordee","contacts":[)"
              R"({"nom":"+33612345678","numeros":["+33612345678"],"empreintes":[")" +
                  std::string("cfd9dfecfea4f4985bcb4236eade611cf71831f535b299cfca9d7d3fad7ca181") +
                  R"("]},{"nom":"Bob","numeros":["+262692123456"],"empreintes":[")" +
                  std::string("3fa345f53d66e5cf07a14c489ac4763f90626b1d69ccd888db22a6c0eb6b5ec8") + R"("]}]})");
}

// This desktop has no phone book, no position and no permission to ask: each command answers
// as the page's common code expects, its arguments decoded first.
TEST_F(TelephoneEssai, ReponsesDeCettePlateforme) {
    const std::string indisponible = R"({"autorisation":"indisponible","contacts":[]})";
    struct Cas {
        std::string nom, args;
        Reponse attendu;
    };
    const Cas cas[] = {
        {"contacts_etat", "{}", resolu(indisponible)},
        {"contacts_demander", "{}", resolu(indisponible)},
        {"contacts_telephone", "{}", resolu(indisponible)},
        {"position_actuelle", "{}", rejet("La position n'est pas disponible sur ce PC.")},
        {"position_suivre", R"({"duree":"1h"})", rejet("La position n'est pas disponible sur ce PC.")},
        {"position_suivre", R"({"duree":"1 h"})", rejet("Durée de partage inconnue : 15 min, 1 h ou 8 h.")},
        {"position_suivre", R"({"duree":"15MIN"})", rejet("Durée de partage inconnue : 15 min, 1 h ou 8 h.")},
        {"position_arreter", "{}", resolu("null")},
        {"autorisations_telephone", "{}", resolu("null")},
        {"autoriser_micro", R"({"demander":false})", resolu(R"("accordee")")},
        {"autoriser_visio", R"({"demander":true})", resolu(R"("accordee")")},
        {"demander_autorisation", R"({"genre":"contacts"})", resolu(R"("accordee")")},
        {"demander_autorisation", R"({"genre":"notifications"})", resolu(R"("accordee")")},
        {"sms_ecouter", "{}", resolu("null")},
        {"sms_arreter", "{}", resolu("null")},
        {"haut_parleur_mobile", R"({"actif":true})", rejet("sans objet sur cette plateforme")},
        {"haut_parleur_mobile", "{}",
         rejet("invalid args `actif` for command `haut_parleur_mobile`: command haut_parleur_mobile missing "
               "required key actif")},
        {"notifications_systeme", "{}", resolu("null")},
        {"deverrouiller_telephone", "{}", resolu("null")},
        {"demander_notifications", "{}", resolu("null")},
        {"ouvrir_reglages_notifications", "{}", rejet("sans objet sur cette plateforme")},
        {"ouvrir_autorisation", R"({"quoi":"Micro"})", rejet("réglage inconnu")},
        {"ouvrir_autorisation", R"({"quoi":"photos"})", resolu("null")},
        {"ouvrir_autorisation", R"({"quoi":"notifications"})", resolu("null")},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom + " " + c.args);
        EXPECT_EQ(commande(c.nom, c.args), c.attendu);
    }
    // Nothing shared, nothing announced when stopping.
    EXPECT_TRUE(bureau.evenements().empty());

    // Without the native services, the phone book and the position say so; a bad duration is
    // still refused first.
    application.natif.reset();
    const std::string sans_services = "Services du téléphone indisponibles.";
    EXPECT_EQ(commande("contacts_telephone"), rejet(sans_services));
    EXPECT_EQ(commande("position_actuelle"), rejet(sans_services));
    EXPECT_EQ(commande("position_suivre", R"({"duree":"8h"})"), rejet(sans_services));
    EXPECT_EQ(commande("position_suivre", R"({"duree":"2h"})"), rejet("Durée de partage inconnue : 15 min, 1 h ou 8 h."));
}

// With a location service that gives this program its position: the one-off read, then a
// sharing started, announced and stopped through the page's commands.
TEST_F(TelephoneEssai, PositionDuServiceDeLocalisation) {
    faux::GeoclueFaux service({.autorises = {"re.quorlin.ruziz"}, .position = "-21.1151,55.5364,12.5"});
    installer_services(service.adresse());
    const std::string position = R"({"lat":-21.1151,"lon":55.5364,"precision":12.5})";
    EXPECT_EQ(commande("position_actuelle"), resolu(position));

    const auto reponse = commande("position_suivre", R"({"duree":"15min"})");
    ASSERT_TRUE(reponse.first) << reponse.second;
    const auto jusqua = (*commun::json::analyser(reponse.second))["jusqua"].get<std::string>();
    const auto fin = commun::temps::lire_rfc3339(jusqua);
    ASSERT_TRUE(fin);
    const auto ecart = *fin - commun::temps::maintenant();
    EXPECT_GT(ecart, std::chrono::seconds(890));
    EXPECT_LE(ecart, std::chrono::seconds(900));

    EXPECT_EQ(commande("position_arreter"), resolu("null"));
    EXPECT_EQ(commande("position_arreter"), resolu("null"));
    const auto evenements = bureau.evenements();
    ASSERT_EQ(evenements.size(), 2u);
    EXPECT_EQ(evenements[0].nom, "position_v2");
    EXPECT_EQ(evenements[0].charge, R"({"etat":"position","position":)" + position + R"(,"jusqua":")" + jusqua + R"("})");
    EXPECT_EQ(evenements[1].charge, R"({"etat":"fin","jusqua":")" + jusqua + R"("})");
}

// Positions as the test scripts them, one per reading: a position, a failure text, or a reading
// that throws; `pendant_lecture` runs inside a reading (the user stopping meanwhile).
struct PositionsScriptees final : natif::services_natifs::ServicesNatifs {
    using Lecture = std::variant<PositionGeo, std::string, std::monostate>;
    std::deque<Lecture> lectures;
    std::function<void()> pendant_lecture;

    commun::Resultat<PositionGeo> lire_position_actuelle() override {
        if (pendant_lecture) std::exchange(pendant_lecture, nullptr)();
        if (lectures.empty()) throw std::logic_error("lecture non prévue");
        auto lecture = lectures.front();
        lectures.pop_front();
        if (auto* p = std::get_if<PositionGeo>(&lecture)) return *p;
        if (auto* t = std::get_if<std::string>(&lecture)) return commun::erreur(*t);
        throw std::runtime_error("lecteur interrompu");
    }
    commun::Resultat<natif::services_natifs::EtatBiometrie> lire_etat_biometrie() override {
        return natif::services_natifs::EtatBiometrie{};
    }
    commun::Resultat<natif::services_natifs::ReponseConfirmation> demander_confirmation_biometrique(
        std::string_view) override {
        return natif::services_natifs::ReponseConfirmation{};
    }
    commun::Resultat<natif::services_natifs::CleCreee> creer_cle_appareil() override { return commun::erreur("-"); }
    commun::Resultat<std::optional<natif::services_natifs::Octets>> lire_cle_publique_appareil() override {
        return std::optional<natif::services_natifs::Octets>{};
    }
    commun::Resultat<natif::services_natifs::Octets> signer_avec_cle_appareil(natif::services_natifs::VueOctets,
                                                                              std::string_view) override {
        return commun::erreur("-");
    }
    commun::Resultat<void> effacer_cle_appareil() override { return {}; }
    natif::services_natifs::ReponseContacts lire_contacts_telephone(std::uint8_t) override { return {}; }
    commun::Resultat<natif::services_natifs::Enregistrement> enregistrer_dans_telechargements(
        natif::services_natifs::VueOctets, std::string_view) override {
        return commun::erreur("-");
    }
};

// A sharing on the test's clock, in a zone four hours east of UTC: the events it emits, in order.
struct PartageEssai : ::testing::Test {
    faux::FuseauHoraire fuseau{"Indian/Reunion"};
    // 2025-12-16T00:00:00Z
    faux::HorlogeFaux horloge{0, 1765843200000};
    PartagePosition partage;
    PositionsScriptees services;
    std::vector<std::string> emis;
    EmettrePosition emettre = [this](const commun::json::Valeur& e) { emis.push_back(commun::json::ecrire(e)); };

    commun::Resultat<PartageEnCours> demarrer(std::uint32_t secondes) {
        return demarrer_partage(partage, services, secondes, horloge, emettre);
    }
    // The task's next cycle: its wait, then its pass.
    bool cycle(const PartageEnCours& c) {
        horloge.avancer(std::chrono::milliseconds(CYCLE_PARTAGE).count());
        return passe_partage_position(partage, services, c, horloge, emettre);
    }
    static std::string position(std::string_view jusqua, std::string_view coordonnees = R"("lat":1.5,"lon":2.25,"precision":10.0)") {
        return R"({"etat":"position","position":{)" + std::string(coordonnees) + R"(},"jusqua":")" + std::string(jusqua) + R"("})";
    }
    static std::string fin(std::string_view jusqua) { return R"({"etat":"fin","jusqua":")" + std::string(jusqua) + R"("})"; }
};

const PositionGeo POSITION_ICI_TELEPHONE{1.5, 2.25, 10};

// Fifteen minutes: a position at once and one every cycle, then "fin" with the same end, once the
// clock reaches it; the task is then over and nothing is shared any more.
TEST_F(PartageEssai, QuinzeMinutesJusquaLaFin) {
    services.lectures.assign(30, POSITION_ICI_TELEPHONE);
    const auto partage_en_cours = demarrer(900);
    ASSERT_TRUE(partage_en_cours);
    const std::string jusqua = "2025-12-16T04:15:00+04:00";
    EXPECT_EQ(partage_en_cours->fin.texte, jusqua);
    int cycles = 0;
    while (cycle(*partage_en_cours)) ++cycles;
    EXPECT_EQ(cycles, 29);   // at 30 s, 60 s, … 870 s; the cycle at 900 s ends it
    ASSERT_EQ(emis.size(), 31u);
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(emis[i], position(jusqua)) << i;
    EXPECT_EQ(emis.back(), fin(jusqua));
    EXPECT_FALSE(partage.fin);
    EXPECT_EQ(services.lectures.size(), 0u);
}

// A failed reading is told and the sharing goes on; so is a reading that ended without a result.
TEST_F(PartageEssai, LectureEchoueeSansFinDuPartage) {
    services.lectures = {POSITION_ICI_TELEPHONE, std::string("Le service de localisation n'a donné aucune position à temps."),
                         std::monostate{}, PositionGeo{-21.5, 55.5, 30}};
    const auto c = demarrer(3600);
    ASSERT_TRUE(c);
    EXPECT_TRUE(cycle(*c));
    EXPECT_TRUE(cycle(*c));
    EXPECT_TRUE(cycle(*c));
    const std::string jusqua = "2025-12-16T05:00:00+04:00";
    EXPECT_EQ(emis, (std::vector<std::string>{
                        position(jusqua),
                        R"({"etat":"erreur","texte":"Le service de localisation n'a donné aucune position à temps.","jusqua":")" +
                            jusqua + R"("})",
                        R"({"etat":"erreur","texte":"tâche interrompue","jusqua":")" + jusqua + R"("})",
                        position(jusqua, R"("lat":-21.5,"lon":55.5,"precision":30.0)"),
                    }));
}

// A first reading that fails answers its text and leaves the sharing under way as it was.
TEST_F(PartageEssai, PremiereLectureEchoueeSansEffet) {
    services.lectures = {POSITION_ICI_TELEPHONE, std::string("La position n'est pas disponible sur ce PC.")};
    const auto en_cours = demarrer(900);
    ASSERT_TRUE(en_cours);
    const auto refus = demarrer(28800);
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.erreur(), "La position n'est pas disponible sur ce PC.");
    EXPECT_EQ(emis.size(), 1u);
    EXPECT_EQ(partage.generation, en_cours->generation);
    ASSERT_TRUE(partage.fin);
    EXPECT_EQ(partage.fin->texte, en_cours->fin.texte);
}

// Stopping emits one "fin"; stopping again emits nothing; the task's reading that ends after the
// stop is not shown, and the task is over at its next cycle.
TEST_F(PartageEssai, ArretPendantUneLecture) {
    services.lectures = {POSITION_ICI_TELEPHONE, POSITION_ICI_TELEPHONE};
    const auto c = demarrer(900);
    ASSERT_TRUE(c);
    services.pendant_lecture = [this] { arreter_partage(partage, emettre); };
    EXPECT_TRUE(cycle(*c));
    arreter_partage(partage, emettre);
    EXPECT_FALSE(cycle(*c));
    const std::string jusqua = "2025-12-16T04:15:00+04:00";
    EXPECT_EQ(emis, (std::vector<std::string>{position(jusqua), fin(jusqua)}));
    EXPECT_FALSE(partage.fin);
}

// A new sharing replaces the one under way: its position is emitted, no "fin" for the old one,
// whose task ends silently while the new one goes on to its own end.
TEST_F(PartageEssai, RemplacementSansFin) {
    services.lectures.assign(3, POSITION_ICI_TELEPHONE);
    const auto ancien = demarrer(900);
    ASSERT_TRUE(ancien);
    horloge.avancer(10000);
    const auto nouveau = demarrer(3600);
    ASSERT_TRUE(nouveau);
    EXPECT_FALSE(cycle(*ancien));
    EXPECT_TRUE(passe_partage_position(partage, services, *nouveau, horloge, emettre));
    const std::string jusqua_ancien = "2025-12-16T04:15:00+04:00";
    const std::string jusqua = "2025-12-16T05:00:10+04:00";
    EXPECT_EQ(emis, (std::vector<std::string>{position(jusqua_ancien), position(jusqua), position(jusqua)}));
    ASSERT_TRUE(partage.fin);
    EXPECT_EQ(partage.fin->texte, jusqua);
    // The old task, had it reached its end first, would not have ended the new sharing either.
    horloge.avancer(900000);
    EXPECT_FALSE(passe_partage_position(partage, services, *ancien, horloge, emettre));
    EXPECT_EQ(emis.size(), 3u);
    EXPECT_TRUE(partage.fin);
}

// One task serves whatever is shared, however many sharings the page starts: only a start while
// none runs asks for one. A sharing that replaces another, even one started after a stop the task
// has not seen yet, is taken up by that task, with its own end and start; the task is over only
// once nothing is shared.
TEST_F(PartageEssai, UneSeuleTachePourTousLesPartages) {
    services.lectures.assign(2003, POSITION_ICI_TELEPHONE);
    const auto premier = demarrer(900);
    ASSERT_TRUE(premier);
    EXPECT_TRUE(premier->nouvelle_tache);
    std::optional<PartageEnCours> dernier;
    for (int n = 0; n < 2000; ++n) {
        horloge.avancer(5);
        auto c = demarrer(3600);
        ASSERT_TRUE(c);
        ASSERT_FALSE(c->nouvelle_tache) << n;
        dernier = std::move(*c);
    }
    auto suivi = partage_a_suivre(partage, *premier);
    ASSERT_TRUE(suivi);
    EXPECT_EQ(suivi->generation, dernier->generation);
    EXPECT_EQ(suivi->fin.texte, dernier->fin.texte);
    EXPECT_EQ(suivi->debut_ms, dernier->debut_ms);
    EXPECT_EQ(partage_a_suivre(partage, *suivi)->generation, suivi->generation);

    // Stopped, then started again before the task's next cycle: the task goes on with it.
    arreter_partage(partage, emettre);
    const auto relance = demarrer(900);
    ASSERT_TRUE(relance);
    EXPECT_FALSE(relance->nouvelle_tache);
    suivi = partage_a_suivre(partage, *suivi);
    ASSERT_TRUE(suivi);
    EXPECT_EQ(suivi->generation, relance->generation);

    // Stopped for good: the task is over, and the next start asks for a new one.
    arreter_partage(partage, emettre);
    EXPECT_FALSE(partage_a_suivre(partage, *suivi));
    const auto apres = demarrer(900);
    ASSERT_TRUE(apres);
    EXPECT_TRUE(apres->nouvelle_tache);
}

}  // namespace
