#pragma once
// The page bridge of the program's windows: `PontApplication` implements the core's
// `PontInterface` (coeur/pont.hpp), turning each operation into an event to the program's
// windows, a notification, a window operation or a call of the system opener. Every operation
// may be called from any thread and swallows its failures.

#include "coeur/pont.hpp"
#include "commun/json.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quorlin::cadre::application {
class Application;
}
namespace quorlin::cadre::pont {

using commun::json::Valeur;
using coeur::pont::PontInterface;


// The address rule of ouvrir_adresse: an https address, or a plain-http address of this machine
// whose host is exactly "localhost" or "127.0.0.1". The address must parse; the host is compared
// whole ("http://localhost.exemple.com" is refused).
bool adresse_ouvrable(std::string_view adresse);

class PontApplication final : public PontInterface {
public:
    explicit PontApplication(application::Application& application) : application_(&application) {}

    // Closes the bridge before the window host and the application go (the orderly stop at
    // exit): operations under way finish first, and every later one does nothing.
    void fermer();

    void emettre_etat(const coeur::etat_interface::EtatInterface& etat) override;
    void emettre_message(std::string_view texte) override;
    void notifier(std::string_view titre, std::string_view texte) override;
    void ouvrir_adresse(std::string_view adresse) override;
    void montrer_fenetre_principale() override;
    void notifier_message(std::string_view fil, std::string_view titre,
                          std::string_view texte) override;
    void notifier_appel_entrant(std::string_view titre, std::string_view texte) override;
    void notifier_appel_manque(std::string_view appel, std::string_view nom, bool video,
                               std::string_view titre, std::string_view texte) override;
    void oublier_notifications_fil() override {}
    void oublier_notifications_manques() override {}
    void demander_ouverture_fil(std::string_view fil) override;
    void emettre_visio_entrants(const Valeur& visios) override;

private:
    // Runs `f` on the application unless the bridge is closed; the application stays while `f` runs.
    template <class F>
    void si_ouvert(F&& f);

    std::shared_mutex porte_;
    application::Application* application_;   // none once closed
    std::mutex verrou_sonnerie_;
    bool sonnerie_en_cours_ = false;
};

// Brings the window "main" forward: un-minimised, shown, focused; each outcome ignored.
// On the main thread.
void afficher_fenetre_principale(application::Application& application);

// Emits "message" with the text to the program's windows; any thread.
void emettre_message_fenetres(application::Application& application, std::string_view texte);

}  // namespace quorlin::cadre::pont
