/*
 * Serves the page's video calls: gestures and queries go to standard::visio, and a call's room
 * opens in a window of its own. ouvrir_fenetre_visio makes its checks, takes the microphone and
 * gives the number it receives to both the window's navigation filter and its event handler, so
 * that each can release that very hold when the room ends. The page hears of the end through
 * "visio_fermee". Apart from the window, a slot guarded by a lock keeps one account call for up to
 * a minute, until it is taken.
 */
#include "commandes/visio.hpp"

#include "cadre/pont.hpp"
#include "coeur/appel.hpp"
#include "coeur/commandes_appel.hpp"
#include "coeur/etat_interface.hpp"
#include "commandes/outils.hpp"
#include "commun/json.hpp"
#include "commun/taches.hpp"
#include "commun/temps.hpp"
#include "commun/url.hpp"
#include "standard/client_standard.hpp"
#include "standard/visio.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace quorlin::commandes::visio {
namespace {

namespace cv = standard::visio;
namespace json = commun::json;
using coeur::appel::PhaseAppel;
using json::Valeur;
using outils::le_coeur;

// Keeps just the text of a refusal. A result that is already JSON is moved through as it is and
// other types are serialised; `if constexpr` compiles a single branch for each type.
template <class T>
ResultatCommande repondre(commun::Resultat<T, cv::ErreurStandard> resultat) {
    if (!resultat) return commun::erreur(std::move(resultat).erreur().texte);
    if constexpr (std::is_same_v<T, Valeur>)
        return std::move(resultat).valeur();
    else
        return json::valeur(resultat.valeur());
}

// The core's lock is held while the views are built from its calls. Dialling and a call in
// progress block; a transfer blocks once it has a target, and the other phases do not.
bool appel_telephonique_bloquant(coeur::coeur::Coeur& coeur) {
    std::lock_guard verrou(coeur.verrou);
    const auto vues = coeur::etat_interface::vues_appels(coeur.etat.appels, commun::temps::maintenant());
    return std::ranges::any_of(vues, [](const coeur::appel::VueAppel& v) {
        return v.phase == PhaseAppel::Numerotation || v.phase == PhaseAppel::EnCours ||
               (v.phase == PhaseAppel::Transfert && v.transfertVers.has_value());
    });
}

// Closes the window from the main loop, never from inside one of its own handlers.
void fermer_fenetre_visio(cadre::application::Application& application) {
    // The window's existence is tested inside the posted job, since it may have gone between the
    // posting and the run.
    application.bureau().poster([&application] {
        if (application.bureau().existe(ETIQUETTE)) (void)application.bureau().detruire(ETIQUETTE);
    });
}

// "/v/fin//" becomes "/v/fin", while a lone "/" is kept.
std::string chemin_sans_barres(std::string chemin) {
    while (chemin.size() > 1 && chemin.ends_with('/')) chemin.pop_back();
    return chemin;
}

}  // namespace

// Rebuilds the room's address: the link's own fragment is dropped and replaced by the mode and, if
// the link carries one, its key. With base B and key K, audio only gives "B#auto-audio&e2e=K".
// None when the link is refused or one of the two addresses cannot be parsed.
std::optional<SalleVisio> preparer_salle_visio(std::string_view lien, bool audio_seul) {
    const auto valide = cv::valider_lien_visio(lien);
    if (!valide) return std::nullopt;
    const auto diese = valide->find('#');
    // Without a "#", `diese` is npos and substr keeps the whole link.
    const std::string base = valide->substr(0, diese);
    std::string adresse = base + "#" + (audio_seul ? "auto-audio" : "auto");
    // Without this test npos + 1 would wrap to 0, and the whole link would be searched for a key
    // as if it were a fragment.
    if (diese != std::string::npos)
        if (auto cle = cv::extraire_cle_lien_visio(std::string_view(*valide).substr(diese + 1))) adresse += "&e2e=" + *cle;
    const auto url_adresse = commun::url::analyser_url(adresse);
    const auto url_lien = commun::url::analyser_url(*valide);
    if (!url_adresse || !url_lien) return std::nullopt;
    return SalleVisio{std::move(adresse), commun::url::origine(*url_lien)};
}

// True lets the window go to the address. Pages of the room's own origin pass, except "/v/fin",
// which means the end; anything else is refused, and an https address is handed to the bridge
// instead.
bool filtrer_navigation_visio(cadre::application::Application& application, const std::string& origine,
                              const std::optional<std::string>& appel, std::uint64_t salle, std::string_view adresse) {
    const auto url = commun::url::analyser_url(adresse);
    if (url && commun::url::origine(*url) == origine) {
        // Trailing slashes are ignored, so "/v/fin/" ends the room as well.
        if (chemin_sans_barres(url->chemin) != "/v/fin") return true;
        // The room has ended on the service's side.
        if (application.coeur) coeur::commandes_appel::liberer_micro_visio(*application.coeur, salle);
        emettre_visio_fermee(application, appel);
        fermer_fenetre_visio(application);
        // The end page itself is not loaded; the window goes away through the job posted just
        // above.
        return false;
    }
    // An address that cannot be parsed, or one with another scheme, is dropped without a word to
    // the page.
    if (url && url->schema == "https" && application.pont) application.pont->ouvrir_adresse(adresse);
    return false;
}

// The event carries the call's identifier, or null when the room was opened without one.
void emettre_visio_fermee(cadre::application::Application& application, const std::optional<std::string>& appel) {
    application.bureau().emettre("visio_fermee", json::ecrire(appel ? Valeur(*appel) : Valeur(nullptr)));
}

// The refusals all come before the old window is destroyed and the microphone taken, so a refused
// opening leaves a room already open as it was.
commun::Resultat<void> ouvrir_fenetre_visio(cadre::application::Application& application, std::string_view lien,
                                            const std::optional<std::string>& appel, bool audio_seul) {
    const auto noyau = application.coeur;
    if (!noyau) return commun::erreur(std::string(cadre::aiguillage::INDISPONIBLE));
    if (!cv::valider_lien_visio(lien)) return commun::erreur(std::string(LIEN_REFUSE));
    if (appel_telephonique_bloquant(*noyau)) return commun::erreur(std::string(APPEL_EN_COURS));
    auto salle = preparer_salle_visio(lien, audio_seul);
    if (!salle) return commun::erreur(std::string(LIEN_REFUSE));

    auto& bureau = application.bureau();
    // One label serves for every room, so the previous window has to go before another is created.
    if (bureau.existe(ETIQUETTE)) (void)bureau.detruire(ETIQUETTE);
    // The number stands for this room's hold on the microphone. A previous window's handler
    // carries its own number, so its release names the old room and not this one.
    const auto numero = coeur::commandes_appel::prendre_micro_visio(*noyau);

    plateforme::bureau::DescriptionFenetre description;
    description.etiquette = std::string(ETIQUETTE);
    description.titre = "Visio — Quorlin Ruziz";
    description.adresse = salle->adresse;
    description.page_propre = false;
    description.largeur = 1100;
    description.hauteur = 720;
    description.largeur_min = 420;
    description.hauteur_min = 360;
    // Origin, call and number are copied because the filter outlives this function and its locals;
    // the application is held by reference and must outlive the window.
    description.filtre_navigation = [&application, origine = salle->origine, appel, numero](std::string_view adresse) {
        return filtrer_navigation_visio(application, origine, appel, numero, adresse);
    };
    description.origine_media = salle->origine;
    description.certificat_hote = standard::client_standard::configuration_standard().fichier_ac;
    auto cree = bureau.creer_fenetre(description);
    if (!cree) {
        // The microphone was taken before the window existed, and no event handler is set yet:
        // without this release nothing would give it back.
        coeur::commandes_appel::liberer_micro_visio(*noyau, numero);
        return commun::erreur("La fenêtre de la visio ne s'ouvre pas : " + cree.erreur());
    }
    // A weak pointer, so that the window's handler does not keep the core alive. If the core has
    // gone by the time the window is destroyed, only the event to the page remains to be sent.
    std::weak_ptr<coeur::coeur::Coeur> faible = noyau;
    bureau.sur_evenement(ETIQUETTE, [&application, faible, appel, numero](plateforme::bureau::EvenementFenetre e) {
        if (e != plateforme::bureau::EvenementFenetre::Detruite) return false;
        if (auto coeur = faible.lock()) {
            // Hanging up runs in its own task, which holds the core, so the window's handler does
            // not wait for it and the microphone is released at once.
            commun::taches::lancer_tache([coeur] { cv::raccrocher_visio_en_cours(coeur, cv::DELAI_RACCROCHER); });
            coeur::commandes_appel::liberer_micro_visio(*coeur, numero);
        }
        emettre_visio_fermee(application, appel);
        return false;
    });
    return {};
}

// ---- Command bodies ----

ResultatCommande visio_geste(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(coeur.erreur());
    const auto id = arguments.lire<std::string>("id");
    const auto geste = arguments.lire<std::string>("geste");
    // Both texts are checked before the call is acted on, and a wrong identifier or a wrong
    // gesture gets the same answer.
    if (!cv::identifiant_visio_valide(id) || !cv::geste_valide(geste)) return commun::erreur(std::string(cv::APPEL_INCONNU));
    return repondre(cv::executer_geste_visio(**coeur, id, geste));
}

ResultatCommande visio_appeler(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(coeur.erreur());
    return repondre(cv::visio_appeler(**coeur, arguments.lire<std::string>("cible"),
                                      arguments.lire<std::optional<std::string>>("organisation")));
}

ResultatCommande visio_etat(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(coeur.erreur());
    return repondre(cv::visio_etat(**coeur, arguments.lire<std::string>("id"),
                                   arguments.lire<std::optional<std::uint8_t>>("attendre"),
                                   arguments.lire<std::optional<std::string>>("etat")));
}

namespace {

// Builds the key of a waiting request: identifier A and state E give "A", a line break, then "E",
// so two waits on the same call from the same state share a key. A request that does not wait
// (`attendre` absent or 0), or whose identifier is not valid, has none.
std::optional<std::string> genre_visio_etat(const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    if (arguments.lire<std::optional<std::uint8_t>>("attendre").value_or(0) == 0 || !cv::identifiant_visio_valide(id))
        return std::nullopt;
    return id + "\n" + arguments.lire<std::optional<std::string>>("etat").value_or("");
}

// Answers a replaced wait without asking anything: it sends back the state the page gave, which
// reads as no change. A state that is absent or not among cv::ETATS is not echoed and gets a
// refusal.
ResultatCommande visio_etat_remplace(const Arguments& arguments) {
    const auto etat = arguments.lire<std::optional<std::string>>("etat");
    // Without a state the page knows there is nothing to tell it yet but to ask again.
    if (!etat || std::ranges::find(cv::ETATS, *etat) == std::end(cv::ETATS))
        return commun::erreur(std::string(cadre::aiguillage::TROP_D_APPELS));
    // Just the call and its state are filled in; the other members keep their defaults.
    cv::AppelVisio appel;
    appel.appel = arguments.lire<std::string>("id");
    appel.etat = *etat;
    return json::valeur(appel);
}

}  // namespace

const cadre::aiguillage::AttenteLongue ATTENTE_VISIO_ETAT{&genre_visio_etat, &visio_etat_remplace};

ResultatCommande visio_canaux(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(coeur.erreur());
    return repondre(cv::visio_canaux(**coeur, arguments.lire<std::string>("numero"),
                                     arguments.lire<std::optional<std::string>>("organisation")));
}

ResultatCommande visio_client(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(coeur.erreur());
    return repondre(cv::visio_client(**coeur, arguments.lire<std::string>("numero"), arguments.lire<std::string>("canal"),
                                     arguments.lire<std::optional<std::string>>("organisation")));
}

ResultatCommande visio_entrants(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(coeur.erreur());
    return cv::serialiser_visios_entrantes(cv::copier_visios_entrantes(**coeur));
}

ResultatCommande ouvrir_salle_visio(ContexteCommande& contexte, const Arguments& arguments) {
    // An absent "audioSeul" counts as false.
    const bool audio_seul = arguments.lire<std::optional<bool>>("audioSeul").value_or(false);
    return outils::nul_ou_refus(ouvrir_fenetre_visio(contexte.application, arguments.lire<std::string>("lien"),
                                                     arguments.lire<std::optional<std::string>>("appel"), audio_seul));
}

ResultatCommande fermer_salle_visio(ContexteCommande& contexte, const Arguments&) {
    auto& application = contexte.application;
    commun::Resultat<void> detruite;
    // `detruite` is captured by reference and read right after, which relies on this call
    // returning once the job has run. It starts as a success, so closing when no window exists is
    // not an error.
    commun::taches::sur_fil_principal([&] {
        if (application.bureau().existe(ETIQUETTE)) detruite = application.bureau().detruire(ETIQUETTE);
    });
    if (!detruite) return commun::erreur("La fenêtre de la visio ne se ferme pas : " + detruite.erreur());
    // No room number is known here, hence nullopt. A failed closing returned earlier, so the
    // microphone stays taken while the window is still there.
    if (application.coeur) coeur::commandes_appel::liberer_micro_visio(*application.coeur, std::nullopt);
    return Valeur(nullptr);
}

ResultatCommande salle_visio_ouverte(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(coeur.erreur());
    // The answer comes from the hold on the microphone, not from the window's existence.
    return Valeur(coeur::commandes_appel::micro_pris_par_visio(**coeur));
}

ResultatCommande appel_compte_manque(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(coeur.erreur());
    cv::noter_appel_compte_manque(**coeur, arguments.lire<std::string>("appel"),
                                  arguments.lire<std::optional<std::string>>("nom"),
                                  arguments.lire<std::optional<bool>>("video").value_or(false),
                                  arguments.lire<std::optional<std::string>>("depuis"));
    return Valeur(nullptr);
}

// There is one slot: a second call replaces the first, along with its instant.
void AppelCompteEnAttente::deposer(std::string appel, Instant instant) {
    std::lock_guard garde(verrou_);
    appel_.emplace(std::move(appel), instant);
}

std::optional<AppelCompteOffert> AppelCompteEnAttente::prendre(Instant maintenant) {
    std::optional<std::pair<std::string, Instant>> pris;
    {
        std::lock_guard garde(verrou_);
        // The slot is emptied under the lock, so two takers cannot both get the call. A call that
        // turns out too old below is gone as well.
        pris = std::exchange(appel_, std::nullopt);
    }
    if (!pris) return std::nullopt;
    // An instant later than `maintenant` counts as no wait, which keeps the remainder from
    // exceeding 60000 ms.
    const auto attente = std::max(maintenant - pris->second, Instant::duration::zero());
    // duration_cast drops the fraction: 59.9995 s counts as 59 and passes, 60 s is refused. In the
    // first case the rounding up below gives 60000 and leaves 0 ms, so the subtraction cannot go
    // negative before its cast to unsigned.
    if (std::chrono::duration_cast<std::chrono::seconds>(attente).count() > 59) return std::nullopt;
    // A started millisecond counts whole: 12.0004 s of waiting leaves 47 999 ms.
    const auto attendu = std::chrono::ceil<std::chrono::milliseconds>(attente).count();
    return AppelCompteOffert{std::move(pris->first), static_cast<std::uint64_t>(60'000 - attendu)};
}

namespace {
// Atomic because the command that writes it and the code that reads it may be on different
// threads. It lives in memory alone and is false until the page sets it.
std::atomic<bool> push_compte_{false};
}  // namespace

AppelCompteEnAttente& appel_compte_en_attente() {
    // Built at the first call, which C++ guarantees to happen once even between threads; every
    // caller then shares this one slot.
    static AppelCompteEnAttente attente;
    return attente;
}

bool push_compte_actif() { return push_compte_.load(); }

ResultatCommande appel_compte_a_accepter(ContexteCommande&, const Arguments&) {
    // Waiting is measured on the monotonic clock, so a change of the system's time neither expires
    // a call nor prolongs it. deposer must be given an instant of the same clock.
    auto offert = appel_compte_en_attente().prendre(std::chrono::steady_clock::now());
    if (!offert) return Valeur(nullptr);
    return Valeur{{"appel", std::move(offert->appel)}, {"resteMs", offert->reste_ms}};
}

ResultatCommande appel_compte_fini(ContexteCommande&, const Arguments&) { return Valeur(nullptr); }

ResultatCommande push_compte(ContexteCommande&, const Arguments& arguments) {
    push_compte_.store(arguments.lire<bool>("actif"));
    return Valeur(nullptr);
}

}  // namespace quorlin::commandes::visio
