// A new switchboard message reaches the desktop as one notification: the station link's notice
// goes through the page bridge and the desktop layer to the session's notification service, here
// the test environment's stand-in, which records each call.

#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/pont.hpp"
#include "faux/coeur_essai.hpp"
#include "outils_bureau.hpp"
#include "plateforme/bureau.hpp"
#include "service_notifications.hpp"
#include "standard/lien_standard.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

using standard::lien_standard::MessagePoste;
using essais::ServiceNotifications;

MessagePoste message(std::string id, std::string auteur) {
    MessagePoste m;
    m.id = std::move(id);
    m.fil = "fil-1";
    m.lu = false;
    m.texte = std::string("t");
    m.auteur.libelle = std::move(auteur);
    return m;
}

TEST(NotificationMessage, UneNotificationPourLesNouveaux) {
    ServiceNotifications service;
    ASSERT_TRUE(essais::iterer_jusqua([&] { return service.pret(); }));
    essais::TableEssai table;
    table.ajouter("/index.html", "<!doctype html><html><body></body></html>");
    auto bureau = plateforme::bureau::creer_bureau(
        {[&table](std::string_view chemin) { return cadre::fichiers_page::servir(table.table(), chemin); },
         [](plateforme::bureau::AppelPage, std::shared_ptr<plateforme::bureau::Reponse>) {}, false});
    ASSERT_TRUE(bureau.ok()) << bureau.erreur();
    const auto contexte = cadre::configuration::construire_contexte(cadre::fichiers_page::table_page());
    cadre::application::Application application{**bureau, contexte};
    auto pont = std::make_shared<cadre::pont::PontApplication>(application);

    faux::CoeurEssai banc;
    banc.coeur->pont = pont;
    using standard::lien_standard::appliquer_releve_messages;
    using standard::lien_standard::notifier_nouveaux_messages;
    // What the first poll finds was there before start: no notification.
    notifier_nouveaux_messages(*banc.coeur, appliquer_releve_messages(*banc.coeur, std::nullopt, "c1",
                                                                      {message("a", "Ana")}, ""));
    notifier_nouveaux_messages(*banc.coeur, appliquer_releve_messages(*banc.coeur, std::nullopt, "c2",
                                                                      {message("b", "Bob"), message("c", "Cy")}, ""));
    ASSERT_TRUE(essais::iterer_jusqua([&] { return !service.notifications().empty(); }));
    essais::iterer_jusqua([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(service.notifications(),
              (std::vector<std::pair<std::string, std::string>>{{"Nouveau message", "2 messages de Bob, Cy"}}));
    pont->fermer();
}

}  // namespace
}  // namespace quorlin
