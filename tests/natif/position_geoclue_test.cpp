// The position read from the desktop's location service, against our stand-in of GeoClue 2 on a
// private bus: the program's desktop id given before it starts, a refusal, a bus without the
// service, a service that never finds a position, and coordinates that are missing, not numbers or
// make no sense.

#include "commun/json.hpp"
#include "faux/geoclue_faux.hpp"
#include "natif/position_geoclue.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorlin::natif {
namespace {

using namespace std::chrono_literals;

// The position as the page gets it, or the failure's text.
std::string texte_lecture(const commun::Resultat<position_geoclue::PositionGeo>& lu) {
    return lu ? commun::json::ecrire(*lu) : lu.erreur();
}

TEST(PositionGeoclue, LectureSelonLeService) {
    struct Cas {
        std::string nom;
        faux::GeoclueFaux::Options service;
        std::string attendu;
        std::string journal;   // what the service was asked
    };
    const std::string refusee(position_geoclue::POSITION_REFUSEE);
    const std::string indisponible(position_geoclue::POSITION_INDISPONIBLE);
    const Cas cas[] = {
        {"autorisée", {.autorises = {"re.quorlin.ruziz"}, .position = "-21.1151,55.5364,12.5"},
         R"({"lat":-21.1151,"lon":55.5364,"precision":12.5})", "Start re.quorlin.ruziz 8\nStop\n"},
        {"refusée à ce programme", {.autorises = {"org.gnome.Maps"}}, refusee,
         "Start re.quorlin.ruziz 8\n"},
        {"sans service", {.avec_service = false}, indisponible, ""},
        {"latitude hors du globe", {.autorises = {"re.quorlin.ruziz"}, .position = "91,2,10"},
         indisponible, "Start re.quorlin.ruziz 8\nStop\n"},
        {"précision négative", {.autorises = {"re.quorlin.ruziz"}, .position = "48.85,2.35,-1"},
         indisponible, "Start re.quorlin.ruziz 8\nStop\n"},
        {"sans coordonnées", {.autorises = {"re.quorlin.ruziz"}, .position = "-,-,-"},
         indisponible, "Start re.quorlin.ruziz 8\nStop\n"},
        {"sans longitude", {.autorises = {"re.quorlin.ruziz"}, .position = "48.85,-,10"},
         indisponible, "Start re.quorlin.ruziz 8\nStop\n"},
        {"sans précision", {.autorises = {"re.quorlin.ruziz"}, .position = "48.85,2.35,-"},
         indisponible, "Start re.quorlin.ruziz 8\nStop\n"},
        {"latitude en texte", {.autorises = {"re.quorlin.ruziz"}, .position = "'48.85',2.35,10"},
         indisponible, "Start re.quorlin.ruziz 8\nStop\n"},
        {"précision démesurée", {.autorises = {"re.quorlin.ruziz"}, .position = "48.85,2.35,1e308"},
         indisponible, "Start re.quorlin.ruziz 8\nStop\n"},
        {"précision d'un demi-tour du globe", {.autorises = {"re.quorlin.ruziz"}, .position = "0,0,20037508"},
         R"({"lat":0.0,"lon":0.0,"precision":20037508.0})", "Start re.quorlin.ruziz 8\nStop\n"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        faux::GeoclueFaux geoclue(c.service);
        const auto lu = position_geoclue::lire_position_geoclue({.adresse_bus = geoclue.adresse()});
        EXPECT_EQ(texte_lecture(lu), c.attendu);
        EXPECT_EQ(geoclue.journal(), c.journal);
    }
}

// A service that accepts but finds nothing is given up after the delay, and told to stop.
TEST(PositionGeoclue, AucunePositionDansLeDelai) {
    faux::GeoclueFaux geoclue({.autorises = {"re.quorlin.ruziz"}, .muet = true});
    const auto lu = position_geoclue::lire_position_geoclue({.adresse_bus = geoclue.adresse(), .delai = 100ms});
    EXPECT_EQ(texte_lecture(lu), position_geoclue::POSITION_SANS_REPONSE);
    EXPECT_EQ(geoclue.journal(), "Start re.quorlin.ruziz 8\nStop\n");
}

}  // namespace
}  // namespace quorlin::natif
