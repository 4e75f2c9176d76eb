#pragma once
// Video-call and account-call commands of the page, and the window "visio" the room is shown in:
// a remote page without any bridge to the program, opened only on a room link of the
// switchboard's own host, kept on the room's origin, the only page allowed the camera and the
// microphone; its closing hangs the station's video call up.

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "coeur/coeur.hpp"
#include "commun/resultat.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin::commandes::visio {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

inline constexpr std::string_view ETIQUETTE = "visio";
inline constexpr std::string_view LIEN_REFUSE = "Lien de visio refusé.";
inline constexpr std::string_view APPEL_EN_COURS =
    "Un appel téléphonique est en cours : mettez-le en attente avant d'ouvrir la visio.";

// What the window loads and the room's origin, or none for a link refused. Rooms may live on any
// https host the switchboard names; the window keeps to the room's origin, and only that origin
// gets the camera and the microphone.
struct SalleVisio {
    std::string adresse;   // the link's base, "#", "auto" or "auto-audio", and "&e2e=" and the key
    std::string origine;
};
std::optional<SalleVisio> preparer_salle_visio(std::string_view lien, bool audio_seul);

// Whether the window may load `adresse`: any page of the room's origin but its end page
// "/v/fin" (which closes the window); another https page goes to the browser through the
// bridge's address rule; nothing else.
bool filtrer_navigation_visio(cadre::application::Application& application, const std::string& origine,
                              const std::optional<std::string>& appel, std::uint64_t salle, std::string_view adresse);

// "visio_fermee" with the call id, or null.
void emettre_visio_fermee(cadre::application::Application& application, const std::optional<std::string>& appel);

// Opens the window on a checked link; on the main thread.
commun::Resultat<void> ouvrir_fenetre_visio(cadre::application::Application& application, std::string_view lien,
                                            const std::optional<std::string>& appel, bool audio_seul);

// An account call that arrived while the page was not ready: offered to the page once, and only
// within its first minute. Nothing on this platform receives account calls, so nothing fills the
// process's slot; the page still asks for it.
struct AppelCompteOffert {
    std::string appel;
    std::uint64_t reste_ms = 0;
    bool operator==(const AppelCompteOffert&) const = default;
};
class AppelCompteEnAttente {
public:
    using Instant = std::chrono::steady_clock::time_point;
    void deposer(std::string appel, Instant instant);
    // Empties the slot; a call whose whole seconds of waiting exceed 59 is dropped. An instant
    // later than `maintenant` counts as no wait.
    std::optional<AppelCompteOffert> prendre(Instant maintenant);

private:
    std::mutex verrou_;
    std::optional<std::pair<std::string, Instant>> appel_;
};
AppelCompteEnAttente& appel_compte_en_attente();
// What the page last said of the account-call pushes; nothing on this platform acts on it.
bool push_compte_actif();

// ---- Command bodies ----
// `visio_etat` waits on the relay when `attendre` is given and not 0: calls for one call and one
// known state are of one kind, and a replaced one answers that the call is still in the state the
// page knows (the call with its id and state only).
extern const cadre::aiguillage::AttenteLongue ATTENTE_VISIO_ETAT;
ResultatCommande visio_geste(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande visio_appeler(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande visio_etat(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande visio_canaux(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande visio_client(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande visio_entrants(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande ouvrir_salle_visio(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande fermer_salle_visio(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande salle_visio_ouverte(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande appel_compte_manque(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande appel_compte_a_accepter(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande appel_compte_fini(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande push_compte(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::visio
