/*
 * Carries the core's news to the windows and the desktop. Operations reach the application through
 * si_ouvert, which holds porte_ shared while they run; fermer takes it exclusively and clears the
 * pointer. Events and notifications are sent straight from the calling thread, while window
 * changes and the system opener are posted to the main loop.
 */
#include "cadre/pont.hpp"

#include "cadre/application.hpp"
#include "coeur/etat_interface.hpp"
#include "commun/url.hpp"

namespace quorlin::cadre::pont {
namespace {

namespace json = commun::json;

// Event payloads are JSON, so a bare text is written as a quoted and escaped JSON string.
std::string texte_json(std::string_view texte) { return json::ecrire(Valeur(std::string(texte))); }

}  // namespace

bool adresse_ouvrable(std::string_view adresse) {
    const bool https = adresse.starts_with("https://");
    if (!https && !adresse.starts_with("http://")) return false;
    auto url = commun::url::analyser_url(adresse);
    if (!url) return false;
    if (https) return true;
    return commun::url::meme_hote(*url, "localhost") || commun::url::meme_hote(*url, "127.0.0.1");
}

// f must not call fermer or another operation that enters here: the same thread would lock porte_
// twice, which a shared_mutex does not allow.
template <class F>
void PontApplication::si_ouvert(F&& f) {
    std::shared_lock porte(porte_);
    if (application_ != nullptr) f(*application_);
}

void PontApplication::fermer() {
    std::unique_lock porte(porte_);
    application_ = nullptr;
}

void PontApplication::emettre_etat(const coeur::etat_interface::EtatInterface& etat) {
    si_ouvert([&](application::Application& application) {
        auto& bureau = application.bureau();
        bureau.emettre("etat", coeur::etat_interface::serialiser_etat_interface(etat));
        const bool maintenant = coeur::etat_interface::appel_sonne(etat);
        bool avant;
        {
            // Reading the old value and storing the new one under one lock lets a single thread
            // see each change. For states off, on, on, off, only the second and the fourth go on
            // to the window.
            std::lock_guard verrou(verrou_sonnerie_);
            avant = sonnerie_en_cours_;
            sonnerie_en_cours_ = maintenant;
        }
        if (maintenant == avant) return;
        // Runs later, outside porte_ and on the main loop, so the window's existence is checked
        // there and not before posting.
        bureau.poster([&bureau, maintenant] {
            if (!bureau.existe("main")) return;
            (void)bureau.garder_dessus("main", maintenant);
            (void)bureau.demander_attention("main", maintenant);
        });
    });
}

void PontApplication::emettre_message(std::string_view texte) {
    si_ouvert([&](application::Application& application) { emettre_message_fenetres(application, texte); });
}

void PontApplication::notifier(std::string_view titre, std::string_view texte) {
    si_ouvert([&](application::Application& application) { application.bureau().notifier(titre, texte); });
}

void PontApplication::ouvrir_adresse(std::string_view adresse) {
    if (!adresse_ouvrable(adresse)) return;
    si_ouvert([&](application::Application& application) {
        // The address is copied because the caller's view may be gone when the posted work runs.
        application.bureau().poster([&bureau = application.bureau(), a = std::string(adresse)] {
            (void)bureau.ouvrir(a);
        });
    });
}

void PontApplication::montrer_fenetre_principale() {
    // What is posted runs on the main loop, which ends before the application goes.
    si_ouvert([](application::Application& application) {
        application.bureau().poster([&application] { afficher_fenetre_principale(application); });
    });
}

// The thread identifier is not used. notifier takes porte_ itself, so this wrapper must not hold
// it.
void PontApplication::notifier_message(std::string_view, std::string_view titre,
                                       std::string_view texte) {
    notifier(titre, texte);
}

void PontApplication::notifier_appel_entrant(std::string_view titre, std::string_view texte) {
    notifier(titre, texte);
}

void PontApplication::notifier_appel_manque(std::string_view, std::string_view, bool,
                                            std::string_view titre, std::string_view texte) {
    notifier(titre, texte);
}

void PontApplication::demander_ouverture_fil(std::string_view fil) {
    si_ouvert([&](application::Application& application) {
        application.bureau().emettre("ouvrir_fil", texte_json(fil));
    });
}

void PontApplication::emettre_visio_entrants(const Valeur& visios) {
    // Anything but an array is dropped; an empty array is still emitted.
    if (!visios.is_array()) return;
    si_ouvert([&](application::Application& application) {
        application.bureau().emettre("visio_entrants", json::ecrire(visios));
    });
}

void afficher_fenetre_principale(application::Application& application) {
    auto& bureau = application.bureau();
    // Without a "main" window nothing happens. Otherwise focus comes last, once the window is
    // un-minimised and shown.
    if (!bureau.existe("main")) return;
    (void)bureau.deminimiser("main");
    (void)bureau.montrer("main");
    (void)bureau.focaliser("main");
}

void emettre_message_fenetres(application::Application& application, std::string_view texte) {
    application.bureau().emettre("message", texte_json(texte));
}

}  // namespace quorlin::cadre::pont
