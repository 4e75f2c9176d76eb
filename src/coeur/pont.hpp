#pragma once
// The page bridge as the core sees it: how the core and the feature modules reach the page and the
// desktop without seeing either. The core holds one; the frame implements it (cadre/pont.hpp),
// and the tests put a recording one in its place. Every operation may be called from any thread
// and swallows its failures.

#include "commun/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::etat_interface {
struct EtatInterface;
}

namespace quorlin::coeur::pont {

using commun::json::Valeur;

class PontInterface {
public:
    virtual ~PontInterface() = default;

    // The state snapshot, written by serialiser_etat_interface: emitted as "etat"; while a call
    // rings with do-not-disturb off, the main window stays on top and asks for the user's
    // attention, and both are given back at the first publication after that ends.
    virtual void emettre_etat(const etat_interface::EtatInterface& etat) = 0;
    // "message" with a finished French sentence.
    virtual void emettre_message(std::string_view texte) = 0;
    virtual void notifier(std::string_view titre, std::string_view texte) = 0;
    // Opens the address in the browser when the address rule lets it through (below).
    virtual void ouvrir_adresse(std::string_view adresse) = 0;
    virtual void montrer_fenetre_principale() = 0;
    // The thread key is not used on this platform.
    virtual void notifier_message(std::string_view fil, std::string_view titre,
                                  std::string_view texte) = 0;
    virtual void notifier_appel_entrant(std::string_view titre, std::string_view texte) = 0;
    // The call, the name and the video flag are not used on this platform.
    virtual void notifier_appel_manque(std::string_view appel, std::string_view nom, bool video,
                                       std::string_view titre, std::string_view texte) = 0;
    // Withdrawing notifications has nothing to act on here.
    virtual void oublier_notifications_fil() = 0;
    virtual void oublier_notifications_manques() = 0;
    // "ouvrir_fil" with the thread key.
    virtual void demander_ouverture_fil(std::string_view fil) = 0;
    // "visio_entrants" with the whole list (a JSON array of the calls as the video module writes
    // them), possibly empty.
    virtual void emettre_visio_entrants(const Valeur& visios) = 0;
    // A fall-back network for the switchboard's SIP flow exists only on platforms with several
    // networks. This one has one: no fall-back address, nothing to give back, and the default
    // network always counts as reaching the switchboard.
    virtual std::optional<std::string> obtenir_reseau_secours() { return std::nullopt; }
    virtual void liberer_reseau_secours() {}
    virtual bool reseau_par_defaut_passe(std::string_view /*serveur*/) { return true; }
};

}  // namespace quorlin::coeur::pont
