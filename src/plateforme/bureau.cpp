// The desktop layer on GTK 3, WebKitGTK 4.1, ayatana-appindicator and libnotify.
//
// The page is served from the scheme "quorlin-page" out of the program's own table, and its bridge
// lives on the same scheme: a call is a request to CHEMIN_APPEL, answered when the program has
// answered; events wait for the page's next request to CHEMIN_EVENEMENTS. Only windows that show
// the program's own page are served, and only their page's own origin may use the bridge. A remote
// page (the video room) gets nothing of the scheme.
//
// The bridge goes through the scheme rather than a script message handler and script evaluation
// because both of those start a JavaScript engine in this process, for values nobody here reads:
// megabytes of code and heap kept for the program's whole life.

#include "plateforme/bureau.hpp"

#include "commun/bibliotheque.hpp"
#include "commun/journaliseur.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <typeinfo>
#include <memory>
#include <string>
#include <utility>

namespace quorlin::plateforme::bureau {
namespace {

using commun::journaliseur::journal_avert;
using commun::erreur;
using commun::Resultat;

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::plateforme::bureau";

// The tray's host on the session bus, where tray items register.
constexpr const char* HOTE_PLATEAU = "org.kde.StatusNotifierWatcher";
// How long the indicator has, once the host is seen, to register before the program registers
// its item itself; doubled after each refusal, up to the longest.
constexpr guint DELAI_VERIFICATION_PLATEAU_MS = 3000;
constexpr guint DELAI_VERIFICATION_PLATEAU_MAX_MS = 60000;

// Room the window manager's frame takes around a window's inner size.
constexpr int CADRE_LARGEUR = 16;
constexpr int CADRE_HAUTEUR = 56;

// ---- Main loop hand-off ------------------------------------------------------------------------

// GTK, GLib and WebKit call us from their C code: nothing may unwind through it. An exception
// that reaches one of our callbacks stops there, with a line in the log (its type only: a message
// may quote what failed, and that may be a secret).
template <class F>
bool sans_exception(F&& f) noexcept {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        journal_avert(CIBLE, "exception {} arrêtée avant le code de GTK", typeid(e).name());
    } catch (...) {
        journal_avert(CIBLE, "exception inconnue arrêtée avant le code de GTK");
    }
    return false;
}

// What waits for the main loop, run in posting order. Once the loop has ended, or the desktop is
// gone, nothing runs any more: what is queued and whatever comes later is dropped unrun, so that
// a caller waiting for its function (sur_fil_principal) gets its answer instead of waiting for
// ever, and no function runs on a desktop that no longer exists.
class FilePostes : public std::enable_shared_from_this<FilePostes> {
public:
    // A function refused here is destroyed when this returns, outside the lock: it may hold a
    // waiter's share of its hand-off.
    void poster(std::function<void()> f) {
        {
            std::lock_guard garde(verrou_);
            if (fermee_) return;
            file_.push_back(std::move(f));
            if (std::exchange(source_, true)) return;
            soi_ = shared_from_this();
        }
        // Only the queue's address goes through GLib, whose own locks the thread checkers of the
        // tests cannot see: whatever the main thread reads of the queue was written under verrou_.
        g_idle_add_full(G_PRIORITY_DEFAULT, &FilePostes::executer_un, this, nullptr);
    }

    void fermer() {
        std::deque<std::function<void()>> abandonnees;
        {
            std::lock_guard garde(verrou_);
            fermee_ = true;
            abandonnees.swap(file_);
        }
    }

private:
    // One function per turn of the loop, as one idle source each would.
    static gboolean executer_un(gpointer donnees) {
        auto& moi = *static_cast<FilePostes*>(donnees);
        std::shared_ptr<FilePostes> soi;   // the source's hold on the queue, let go last
        std::function<void()> f;
        {
            std::lock_guard garde(moi.verrou_);
            if (moi.fermee_ || moi.file_.empty()) return moi.retirer_source(soi);
            f = std::move(moi.file_.front());
            moi.file_.pop_front();
        }
        sans_exception(f);
        f = nullptr;
        std::lock_guard garde(moi.verrou_);
        if (!moi.file_.empty() && !moi.fermee_) return G_SOURCE_CONTINUE;
        return moi.retirer_source(soi);
    }

    // Under verrou_: the source ends, and its hold on the queue goes to `soi`, dropped by the
    // caller once the lock is released.
    gboolean retirer_source(std::shared_ptr<FilePostes>& soi) {
        source_ = false;
        soi = std::move(soi_);
        return G_SOURCE_REMOVE;
    }

    std::mutex verrou_;
    std::deque<std::function<void()>> file_;
    bool fermee_ = false;
    bool source_ = false;              // an idle source is attached and will run what is queued
    std::shared_ptr<FilePostes> soi_;  // while it is: the queue lives as long as its source
};

// What a desktop session sends at log-out, a service manager at a stop and a terminal at Ctrl+C
// or when it closes: each ends the program as the user would.
constexpr int SIGNAUX_ARRET[] = {SIGTERM, SIGINT, SIGHUP};

// ---- Desktop services loaded at their first use (commun/bibliotheque.hpp) -------------------

struct FonctionsIndicateur {
    decltype(&::app_indicator_new) nouveau;
    decltype(&::app_indicator_set_title) titre;
    decltype(&::app_indicator_set_menu) menu;
    decltype(&::app_indicator_set_status) statut;
};

const FonctionsIndicateur* indicateurs() {
    return commun::bibliotheque::charger<FonctionsIndicateur>(
        "libayatana-appindicator3.so.1", [](commun::bibliotheque::Bibliotheque& b, FonctionsIndicateur& f) {
            b.lier(f.nouveau, "app_indicator_new");
            b.lier(f.titre, "app_indicator_set_title");
            b.lier(f.menu, "app_indicator_set_menu");
            b.lier(f.statut, "app_indicator_set_status");
        });
}

struct FonctionsNotification {
    decltype(&::notify_init) init;
    decltype(&::notify_notification_new) nouvelle;
    decltype(&::notify_notification_show) montrer;
};

// Null when libnotify cannot be loaded: notifications are then not shown. The program registers
// its name with the first load; a refusal there still lets each notification be tried.
const FonctionsNotification* notifications() {
    return commun::bibliotheque::charger<FonctionsNotification>(
        "libnotify.so.4",
        [](commun::bibliotheque::Bibliotheque& b, FonctionsNotification& f) {
            b.lier(f.init, "notify_init");
            b.lier(f.nouvelle, "notify_notification_new");
            b.lier(f.montrer, "notify_notification_show");
        },
        [](const FonctionsNotification& f) {
            f.init("Quorlin Ruziz");
            return true;
        });
}

struct FonctionsRaccourcis {
    decltype(&::keybinder_init) init;
    decltype(&::keybinder_bind) associer;
    decltype(&::keybinder_unbind_all) delier_tout;
};

// Null when libkeybinder cannot be loaded: no global shortcut can then be registered.
const FonctionsRaccourcis* raccourcis_clavier() {
    return commun::bibliotheque::charger<FonctionsRaccourcis>(
        "libkeybinder-3.0.so.0",
        [](commun::bibliotheque::Bibliotheque& b, FonctionsRaccourcis& f) {
            b.lier(f.init, "keybinder_init");
            b.lier(f.associer, "keybinder_bind");
            b.lier(f.delier_tout, "keybinder_unbind_all");
        },
        [](const FonctionsRaccourcis& f) {
            f.init();
            return true;
        });
}

std::string texte_gerreur(GError* e, std::string_view defaut) {
    std::string texte = (e != nullptr && e->message != nullptr) ? e->message : std::string(defaut);
    if (e != nullptr) g_error_free(e);
    return texte;
}

// ---- Requests of the page's scheme ------------------------------------------------------------

constexpr const char* PAGE_RESERVEE = "page réservée aux fenêtres du programme";

// Answers a request of the page's scheme; main thread.
void terminer_requete(WebKitURISchemeRequest* requete, const ReponsePage& r) {
    GBytes* octets = g_bytes_new(r.corps.data(), r.corps.size());
    GInputStream* flux = g_memory_input_stream_new_from_bytes(octets);
    WebKitURISchemeResponse* reponse = webkit_uri_scheme_response_new(flux, static_cast<gint64>(r.corps.size()));
    webkit_uri_scheme_response_set_status(reponse, static_cast<guint>(r.statut), nullptr);
    webkit_uri_scheme_response_set_content_type(reponse, r.type_contenu.c_str());
    SoupMessageHeaders* entetes = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(entetes, "Content-Type", r.type_contenu.c_str());
    for (const auto& [nom, valeur] : r.entetes) soup_message_headers_append(entetes, nom.c_str(), valeur.c_str());
    webkit_uri_scheme_response_set_http_headers(reponse, entetes);   // takes the headers
    webkit_uri_scheme_request_finish_with_response(requete, reponse);
    g_object_unref(reponse);
    g_object_unref(flux);
    g_bytes_unref(octets);
}

ReponsePage reponse_json(std::string corps) {
    ReponsePage r;
    r.type_contenu = "application/json";
    r.corps = std::move(corps);
    return r;
}

// The body of a request of the page, whole.
std::string lire_corps(WebKitURISchemeRequest* requete) {
    std::string corps;
    GInputStream* flux = webkit_uri_scheme_request_get_http_body(requete);
    if (flux == nullptr) return corps;
    char morceau[16384];
    for (;;) {
        const gssize lus = g_input_stream_read(flux, morceau, sizeof morceau, nullptr, nullptr);
        if (lus <= 0) break;
        corps.append(morceau, static_cast<std::size_t>(lus));
    }
    g_object_unref(flux);
    return corps;
}

// ---- Answer to one page call --------------------------------------------------------------------

// Holds the page's pending request. The request is touched only on the main thread; an answer
// from another thread is carried there.
class ReponseGtk final : public Reponse {
public:
    ReponseGtk(std::shared_ptr<FilePostes> postes, WebKitURISchemeRequest* requete)
        : postes_(std::move(postes)), requete_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(requete))) {}

    ~ReponseGtk() override {
        // Unanswered, the page's call ends without a result, which its bridge reports as
        // interrupted: a request left open would keep the page waiting for ever.
        const bool sans_reponse = !repondu_.exchange(true);
        postes_->poster([requete = requete_, sans_reponse] {
            if (sans_reponse) terminer_requete(requete, reponse_json("{}"));
            g_object_unref(requete);
        });
    }

    void resoudre(std::string json) override { repondre("{\"ok\":" + json + "}"); }
    void rejeter(std::string json) override { repondre("{\"erreur\":" + json + "}"); }

private:
    // The page's bridge reads one text: an object carrying either "ok" or "erreur".
    void repondre(std::string enveloppe) {
        if (repondu_.exchange(true)) return;
        WebKitURISchemeRequest* requete = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(requete_));
        postes_->poster([requete, enveloppe = std::move(enveloppe)]() mutable {
            terminer_requete(requete, reponse_json(std::move(enveloppe)));
            g_object_unref(requete);
        });
    }

    std::shared_ptr<FilePostes> postes_;
    WebKitURISchemeRequest* requete_;
    std::atomic<bool> repondu_{false};
};

// ---- The desktop ---------------------------------------------------------------------------------

class BureauGtk;

struct Fenetre {
    BureauGtk* bureau = nullptr;
    std::string etiquette;
    bool page_propre = false;
    GtkWidget* fenetre = nullptr;
    WebKitWebView* vue = nullptr;
    GestionnaireFenetre gestionnaire;
    std::function<bool(std::string_view)> filtre_navigation;
    std::optional<std::string> origine_media;
    // The event stream of the page shown now. Events are kept only once that page uses the bridge
    // (its first request, a call or its events: the page's bridge asks for events before it calls
    // anything): those sent before reach no page, as a page that is still loading has nothing to
    // give them to, and a page loaded afresh reads the state itself.
    bool page_ecoute = false;
    std::vector<std::string> evenements;        // waiting, each "[name,payload]"
    WebKitURISchemeRequest* attente = nullptr;   // the page's request held until events come

    ~Fenetre() { liberer_attente(); }

    // Answers the held request with what waits (possibly nothing).
    void liberer_attente() {
        if (attente == nullptr) return;
        std::string lot = "[";
        for (std::size_t i = 0; i < evenements.size(); ++i) {
            if (i > 0) lot += ',';
            lot += evenements[i];
        }
        lot += ']';
        evenements.clear();
        terminer_requete(attente, reponse_json(std::move(lot)));
        g_object_unref(attente);
        attente = nullptr;
    }

    // A new page starts in the view: what waited was meant for the one before.
    void oublier_page() {
        evenements.clear();
        liberer_attente();
        page_ecoute = false;
    }
};

// The origin of an address as the page's security sees it ("https://host[:port]", the port only
// when not the scheme's default); none when it has none.
std::optional<std::string> origine_adresse(const char* adresse) {
    if (adresse == nullptr) return std::nullopt;
    WebKitSecurityOrigin* origine = webkit_security_origin_new_for_uri(adresse);
    if (origine == nullptr) return std::nullopt;
    std::optional<std::string> texte;
    if (gchar* t = webkit_security_origin_to_string(origine); t != nullptr) {
        texte = t;
        g_free(t);
    }
    webkit_security_origin_unref(origine);
    return texte;
}

bool adresse_propre(const char* adresse) {
    if (adresse == nullptr) return false;
    std::string_view a(adresse);
    return a.size() > ORIGINE_PAGE.size() && a.starts_with(ORIGINE_PAGE) &&
           a[ORIGINE_PAGE.size()] == '/';
}

// The web view's storage and cache, in the places WebKit names after the program, made private
// (0700) like the program's own folders: created so before WebKit writes there, and closed again
// when an earlier run left them open.
WebKitWebContext* creer_contexte_web() {
    const gchar* programme = g_get_prgname();
    const std::string nom = programme != nullptr && *programme != '\0' ? programme : "quorlin-ruziz";
    gchar* donnees = g_build_filename(g_get_user_data_dir(), nom.c_str(), nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), nom.c_str(), nullptr);
    for (const gchar* dossier : {donnees, cache}) {
        (void)g_mkdir_with_parents(dossier, 0700);
        (void)g_chmod(dossier, 0700);
    }
    WebKitWebsiteDataManager* gestionnaire =
        webkit_website_data_manager_new("base-data-directory", donnees, "base-cache-directory", cache, nullptr);
    WebKitWebContext* contexte = webkit_web_context_new_with_website_data_manager(gestionnaire);
    g_object_unref(gestionnaire);
    g_free(donnees);
    g_free(cache);
    return contexte;
}

class BureauGtk final : public Bureau {
public:
    explicit BureauGtk(ParametresBureau parametres) : parametres_(std::move(parametres)) {
        contexte_ = creer_contexte_web();
        WebKitSecurityManager* securite = webkit_web_context_get_security_manager(contexte_);
        const std::string schema(SCHEMA_PAGE);
        webkit_security_manager_register_uri_scheme_as_secure(securite, schema.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(securite, schema.c_str());
        webkit_web_context_register_uri_scheme(contexte_, schema.c_str(), &BureauGtk::sur_requete,
                                               this, nullptr);
        suivre_preference_sombre();
        // Global shortcuts are key grabs on the X server; other sessions offer none to a program.
        GdkDisplay* ecran = gdk_display_get_default();
        raccourcis_possibles_ = ecran != nullptr && GDK_IS_X11_DISPLAY(ecran);
        // The ending signals end the program as through the tray's "Quitter". Watched from
        // the window host's birth, so that a signal during start-up (the engine already running)
        // is not the default end either; taken in once the main loop runs, which a quit before it
        // skips. The watches stay until the window host goes, so that a second signal during the
        // clean-up that follows the loop is taken in and cuts nothing short.
        for (const int signal : SIGNAUX_ARRET)
            signaux_arret_.push_back(g_unix_signal_add(signal, &BureauGtk::sur_signal_arret, this));
    }

    ~BureauGtk() override {
        for (const guint source : signaux_arret_) g_source_remove(source);
        postes_->fermer();
        desenregistrer_raccourcis();
        while (!fenetres_.empty()) {
            auto it = fenetres_.begin();
            GtkWidget* w = it->second->fenetre;
            it->second->gestionnaire = nullptr;
            gtk_widget_destroy(w);   // "destroy" removes the entry
        }
        if (preference_ != nullptr) {
            // The settings object may outlive its last reference here; its handler must not.
            g_signal_handlers_disconnect_by_data(preference_, this);
            g_object_unref(preference_);
        }
        if (verification_plateau_ != 0) g_source_remove(verification_plateau_);
        if (veille_hote_ != 0) g_bus_unwatch_name(veille_hote_);
        g_cancellable_cancel(inscription_);
        g_object_unref(inscription_);
        if (indicateur_ != nullptr) {
            g_signal_handlers_disconnect_by_data(indicateur_, this);
            g_object_unref(indicateur_);
        }
        if (bus_session_ != nullptr) g_object_unref(bus_session_);
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        g_object_unref(contexte_);
    }

    // ---- Windows ----

    Resultat<void> creer_fenetre(const DescriptionFenetre& d) override {
        if (fenetres_.contains(d.etiquette))
            return erreur(fmt_existe(d.etiquette));
        auto f = std::make_unique<Fenetre>();
        f->bureau = this;
        f->etiquette = d.etiquette;
        f->page_propre = d.page_propre;

        WebKitSettings* reglages = webkit_settings_new();
        webkit_settings_set_enable_write_console_messages_to_stdout(
            reglages, parametres_.console_sur_sortie ? TRUE : FALSE);
        webkit_settings_set_enable_developer_extras(reglages, FALSE);
        f->filtre_navigation = d.page_propre ? nullptr : d.filtre_navigation;
        f->origine_media = d.page_propre ? std::nullopt : d.origine_media;
        if (f->origine_media) webkit_settings_set_enable_webrtc(reglages, TRUE);
        if (f->origine_media || d.page_propre) {
            // The program's own page records voice messages and reads QR codes from the camera.
            webkit_settings_set_enable_media_stream(reglages, TRUE);
            if (parametres_.capture_simulee) webkit_settings_set_enable_mock_capture_devices(reglages, TRUE);
        }
        if (d.certificat_hote && !d.page_propre) faire_confiance(*d.certificat_hote, d.adresse);
        f->vue = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexte_, "settings",
                                              reglages, nullptr));
        g_object_unref(reglages);
        if (d.page_propre) g_signal_connect(f->vue, "load-changed", G_CALLBACK(&BureauGtk::sur_chargement), f.get());
        g_signal_connect(f->vue, "decide-policy",
                         d.page_propre ? G_CALLBACK(&BureauGtk::sur_decision) : G_CALLBACK(&BureauGtk::sur_decision_distante),
                         f.get());
        g_signal_connect(f->vue, "permission-request", G_CALLBACK(&BureauGtk::sur_permission), f.get());
        if (d.page_propre) {
            g_signal_connect(f->vue, "notify::camera-capture-state", G_CALLBACK(&BureauGtk::sur_capture_propre), nullptr);
            g_signal_connect(f->vue, "notify::microphone-capture-state", G_CALLBACK(&BureauGtk::sur_capture_propre),
                             nullptr);
        }

        // A page whose process dies is shown again at once: it reads the state afresh as it loads.
        g_signal_connect(f->vue, "web-process-terminated", G_CALLBACK(&BureauGtk::sur_page_perdue), f.get());
        // The page asks with its own dialogs: the web view's script dialogs never show.
        g_signal_connect(f->vue, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer) {
                             return TRUE;
                         }),
                         nullptr);

        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        f->fenetre = w;
        gtk_window_set_title(GTK_WINDOW(w), d.titre.c_str());
        // Inside the screen's work area, whatever the screen.
        GdkRectangle zone{0, 0, d.largeur + CADRE_LARGEUR, d.hauteur + CADRE_HAUTEUR};
        if (GdkDisplay* ecran = gdk_display_get_default(); ecran != nullptr) {
            GdkMonitor* moniteur = gdk_display_get_primary_monitor(ecran);
            if (moniteur == nullptr && gdk_display_get_n_monitors(ecran) > 0) moniteur = gdk_display_get_monitor(ecran, 0);
            if (moniteur != nullptr) gdk_monitor_get_workarea(moniteur, &zone);
        }
        const auto tailles = tailles_dans_zone({d.largeur, d.hauteur}, {d.largeur_min, d.hauteur_min},
                                               {zone.width, zone.height});
        gtk_window_set_default_size(GTK_WINDOW(w), tailles.taille.largeur, tailles.taille.hauteur);
        if (tailles.minimum.largeur > 0 || tailles.minimum.hauteur > 0) {
            GdkGeometry geometrie{};
            geometrie.min_width = tailles.minimum.largeur;
            geometrie.min_height = tailles.minimum.hauteur;
            gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &geometrie, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(GTK_WINDOW(w), d.redimensionnable ? TRUE : FALSE);
        // A window that cannot be resized takes its content's size: give the page its own.
        if (!d.redimensionnable) gtk_widget_set_size_request(GTK_WIDGET(f->vue), d.largeur, d.hauteur);
        gtk_window_set_decorated(GTK_WINDOW(w), d.decoree ? TRUE : FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), d.barre_taches ? FALSE : TRUE);
        gtk_window_set_keep_above(GTK_WINDOW(w), d.toujours_dessus ? TRUE : FALSE);
        // Centred in the work area, not on the whole monitor: a panel never hides the title bar.
        if (d.centree)
            gtk_window_move(GTK_WINDOW(w),
                            zone.x + std::max(0, (zone.width - tailles.taille.largeur - CADRE_LARGEUR) / 2),
                            zone.y + std::max(0, (zone.height - tailles.taille.hauteur - CADRE_HAUTEUR) / 2));
        gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(f->vue));
        g_signal_connect(w, "delete-event", G_CALLBACK(&BureauGtk::sur_fermeture), f.get());
        g_signal_connect(w, "destroy", G_CALLBACK(&BureauGtk::sur_destruction), f.get());

        const std::string adresse = d.page_propre
            ? std::string(ORIGINE_PAGE) + "/" + std::string(enlever_barre(d.adresse))
            : d.adresse;
        webkit_web_view_load_uri(f->vue, adresse.c_str());
        if (d.visible)
            gtk_widget_show_all(w);
        else
            gtk_widget_show(GTK_WIDGET(f->vue));
        fenetres_.emplace(d.etiquette, std::move(f));
        return {};
    }

    bool existe(std::string_view etiquette) const override {
        return fenetres_.find(etiquette) != fenetres_.end();
    }

    Resultat<void> montrer(std::string_view e) override {
        return sur_fenetre(e, [](Fenetre& f) { gtk_widget_show_all(f.fenetre); });
    }
    Resultat<void> cacher(std::string_view e) override {
        return sur_fenetre(e, [](Fenetre& f) { gtk_widget_hide(f.fenetre); });
    }
    Resultat<void> minimiser(std::string_view e) override {
        return sur_fenetre(e, [](Fenetre& f) { gtk_window_iconify(GTK_WINDOW(f.fenetre)); });
    }
    Resultat<void> deminimiser(std::string_view e) override {
        return sur_fenetre(e, [](Fenetre& f) { gtk_window_deiconify(GTK_WINDOW(f.fenetre)); });
    }
    Resultat<void> focaliser(std::string_view e) override {
        return sur_fenetre(e, [](Fenetre& f) {
            gtk_window_present_with_time(GTK_WINDOW(f.fenetre), GDK_CURRENT_TIME);
        });
    }
    Resultat<void> fermer(std::string_view e) override {
        return sur_fenetre(e, [](Fenetre& f) { gtk_window_close(GTK_WINDOW(f.fenetre)); });
    }
    Resultat<void> detruire(std::string_view e) override {
        return sur_fenetre(e, [](Fenetre& f) { gtk_widget_destroy(f.fenetre); });
    }
    Resultat<void> garder_dessus(std::string_view e, bool dessus) override {
        return sur_fenetre(e, [dessus](Fenetre& f) {
            gtk_window_set_keep_above(GTK_WINDOW(f.fenetre), dessus ? TRUE : FALSE);
        });
    }
    Resultat<void> demander_attention(std::string_view e, bool attention) override {
        return sur_fenetre(e, [attention](Fenetre& f) {
            gtk_window_set_urgency_hint(GTK_WINDOW(f.fenetre), attention ? TRUE : FALSE);
        });
    }
    Resultat<void> redimensionner(std::string_view e, int largeur, int hauteur) override {
        if (largeur <= 0 || hauteur <= 0) return erreur("taille de fenêtre invalide");
        return sur_fenetre(e, [largeur, hauteur](Fenetre& f) {
            gtk_window_resize(GTK_WINDOW(f.fenetre), largeur, hauteur);
        });
    }
    Resultat<void> commencer_deplacement(std::string_view e) override {
        return sur_fenetre(e, [](Fenetre& f) {
            GdkDisplay* ecran = gtk_widget_get_display(f.fenetre);
            GdkSeat* siege = gdk_display_get_default_seat(ecran);
            GdkDevice* pointeur = siege != nullptr ? gdk_seat_get_pointer(siege) : nullptr;
            if (pointeur == nullptr) return;
            gint x = 0, y = 0;
            gdk_device_get_position(pointeur, nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(f.fenetre), 1, x, y, GDK_CURRENT_TIME);
        });
    }

    // X11 taskbars show the window's icon and have no overlay of their own: the badge is drawn,
    // at half size, over the bottom-right quarter of the theme's telephone icon, and the window's
    // icon becomes that picture until the badge is removed.
    Resultat<void> definir_pastille(std::string_view e, std::span<const std::uint8_t> rgba) override {
        constexpr int cote = PASTILLE_COTE;
        if (!rgba.empty() && rgba.size() != static_cast<std::size_t>(cote) * cote * 4)
            return erreur("image de pastille invalide");
        auto it = fenetres_.find(e);
        if (it == fenetres_.end()) return erreur("fenêtre introuvable : " + std::string(e));
        GtkWindow* fenetre = GTK_WINDOW(it->second->fenetre);
        if (rgba.empty()) {
            gtk_window_set_icon(fenetre, nullptr);
            return {};
        }
        GdkPixbuf* theme = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), "call-start", cote,
                                                    GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
        GdkPixbuf* icone = nullptr;
        if (theme != nullptr) {
            icone = gdk_pixbuf_add_alpha(theme, FALSE, 0, 0, 0);
            g_object_unref(theme);
        }
        if (icone == nullptr) {
            icone = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, cote, cote);
            if (icone == nullptr) return erreur("icône de fenêtre impossible");
            gdk_pixbuf_fill(icone, 0);
        }
        auto* copie = static_cast<guint8*>(g_memdup2(rgba.data(), rgba.size()));
        GdkPixbuf* disque = gdk_pixbuf_new_from_data(copie, GDK_COLORSPACE_RGB, TRUE, 8, cote, cote, cote * 4,
                                                     [](guchar* p, gpointer) { g_free(p); }, nullptr);
        const int largeur = gdk_pixbuf_get_width(icone), hauteur = gdk_pixbuf_get_height(icone);
        gdk_pixbuf_composite(disque, icone, largeur / 2, hauteur / 2, largeur - largeur / 2, hauteur - hauteur / 2,
                             largeur / 2, hauteur / 2, 0.5 * largeur / cote, 0.5 * hauteur / cote,
                             GDK_INTERP_BILINEAR, 255);
        g_object_unref(disque);
        gtk_window_set_icon(fenetre, icone);
        g_object_unref(icone);
        return {};
    }

    void sur_evenement(std::string_view e, GestionnaireFenetre gestionnaire) override {
        auto it = fenetres_.find(e);
        if (it != fenetres_.end()) it->second->gestionnaire = std::move(gestionnaire);
    }

    void emettre(std::string_view evenement, std::string_view charge) override {
        // The name goes in as a JSON string beside the JSON payload.
        std::string element = "[" + nlohmann::json(std::string(evenement)).dump() + "," + std::string(charge) + "]";
        // Always through the loop, so that events keep the order of the calls whatever the thread.
        postes_->poster([this, element = std::move(element)] {
            for (auto& [etiquette, f] : fenetres_) {
                if (!f->page_propre || !f->page_ecoute) continue;
                f->evenements.push_back(element);
                f->liberer_attente();
            }
        });
    }

    // ---- Tray ----

    Resultat<void> creer_plateau(const DescriptionPlateau& d, GestionnaireMenu gestionnaire) override {
        if (indicateur_ != nullptr) return erreur("l'icône de la zone de notification existe déjà");
        gestionnaire_menu_ = std::move(gestionnaire);
        GtkWidget* menu = gtk_menu_new();
        if (menu == nullptr) return erreur("le menu de la zone de notification n'a pas pu être créé");
        for (const auto& element : d.elements) {
            GtkWidget* item = nullptr;
            switch (element.genre) {
                case GenreElement::Separateur: item = gtk_separator_menu_item_new(); break;
                case GenreElement::Case:
                    item = gtk_check_menu_item_new_with_label(element.texte.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                                   element.coche ? TRUE : FALSE);
                    break;
                case GenreElement::Simple:
                    item = gtk_menu_item_new_with_label(element.texte.c_str());
                    break;
            }
            if (item == nullptr)
                return erreur("un élément du menu de la zone de notification n'a pas pu être créé");
            gtk_widget_set_sensitive(item, element.actif ? TRUE : FALSE);
            if (element.genre != GenreElement::Separateur) {
                auto* id = new std::string(element.identifiant);
                g_object_set_data_full(G_OBJECT(item), "quorlin-id", id,
                                       [](gpointer p) { delete static_cast<std::string*>(p); });
                g_signal_connect(item, "activate", G_CALLBACK(&BureauGtk::sur_element_menu), this);
                elements_[element.identifiant] = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        menu_ = menu;
        g_object_ref_sink(menu_);
        // The session bus, joined here so that the indicator's registration can be watched on
        // it (sur_hote_apparu); it is the same connection the library serves its item on. A bus
        // out of reach is said; the library then falls back on its own.
        if (bus_session_ == nullptr) {
            GError* echec = nullptr;
            bus_session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &echec);
            if (bus_session_ == nullptr) {
                journal_avert(CIBLE, "zone de notification : bus de session injoignable ({})",
                              echec != nullptr ? echec->message : "?");
                g_clear_error(&echec);
            }
        }
        // The theme's telephone icon: the program carries no icon file of its own.
        const FonctionsIndicateur* f = indicateurs();
        indicateur_ = f != nullptr ? f->nouveau(d.identifiant.c_str(), "call-start", APP_INDICATOR_CATEGORY_COMMUNICATIONS)
                                   : nullptr;
        if (indicateur_ == nullptr)
            return erreur("l'icône de la zone de notification n'a pas pu être créée");
        f->titre(indicateur_, d.infobulle.c_str());
        f->menu(indicateur_, GTK_MENU(menu_));
        f->statut(indicateur_, APP_INDICATOR_STATUS_ACTIVE);
        if (bus_session_ != nullptr) {
            // Where the library serves the item: its fixed root, then the identifier with each
            // character other than a letter or a digit made '_'.
            std::string nettoye = d.identifiant;
            for (char& c : nettoye)
                if (!g_ascii_isalnum(c)) c = '_';
            chemin_element_ = "/org/ayatana/NotificationItem/" + nettoye;
            g_signal_connect(indicateur_, "connection-changed", G_CALLBACK(&BureauGtk::sur_liaison_plateau), this);
            veille_hote_ = g_bus_watch_name_on_connection(bus_session_, HOTE_PLATEAU, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                          &BureauGtk::sur_hote_apparu, &BureauGtk::sur_hote_parti,
                                                          this, nullptr);
        }
        return {};
    }

    void cocher(std::string_view identifiant, bool coche) override {
        auto it = elements_.find(identifiant);
        if (it == elements_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
        // Setting the mark activates the item: keep that from reaching the menu handler.
        mise_a_jour_ = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), coche ? TRUE : FALSE);
        mise_a_jour_ = false;
    }

    // ---- Desktop ----

    Resultat<void> ouvrir(std::string_view adresse) override {
        GError* e = nullptr;
        if (!g_app_info_launch_default_for_uri(std::string(adresse).c_str(), nullptr, &e))
            return erreur(texte_gerreur(e, "l'adresse ne s'ouvre pas"));
        return {};
    }

    void preferer_sombre(std::optional<bool> sombre) override {
        choix_sombre_ = sombre;
        appliquer_sombre();
    }

    void notifier(std::string_view titre, std::string_view texte) override {
        postes_->poster([titre = std::string(titre), texte = std::string(texte)] {
            const FonctionsNotification* f = notifications();
            if (f == nullptr) return;
            NotifyNotification* n = f->nouvelle(titre.c_str(), texte.c_str(), nullptr);
            if (n == nullptr) return;
            f->montrer(n, nullptr);
            g_object_unref(n);
        });
    }

    // ---- Main loop ----

    void poster(std::function<void()> f) override { postes_->poster(std::move(f)); }

    int executer() override {
        boucle_ = g_main_loop_new(nullptr, FALSE);
        if (!quitte_) g_main_loop_run(boucle_);
        g_main_loop_unref(boucle_);
        boucle_ = nullptr;
        postes_->fermer();
        // The user asked to quit: the windows go now, not once the clean-up that follows is over.
        for (auto& [etiquette, fenetre] : fenetres_) gtk_widget_hide(fenetre->fenetre);
        if (GdkDisplay* affichage = gdk_display_get_default()) gdk_display_sync(affichage);
        return code_;
    }

    void quitter(int code) override {
        code_ = code;
        quitte_ = true;
        if (boucle_ != nullptr) g_main_loop_quit(boucle_);
    }

    static gboolean sur_signal_arret(gpointer donnees) {
        auto* bureau = static_cast<BureauGtk*>(donnees);
        if (!bureau->quitte_) bureau->quitter(0);
        return G_SOURCE_CONTINUE;
    }

    // ---- Global shortcuts ----

    Resultat<std::uint32_t> enregistrer_raccourci(std::string_view accelerateur) override {
        const auto forme = accelerateur_gtk(accelerateur);
        guint touche = 0;
        GdkModifierType modificateurs{};
        if (forme) gtk_accelerator_parse(forme->c_str(), &touche, &modificateurs);
        if (touche == 0) return erreur("raccourci illisible");
        gchar* nom = gtk_accelerator_name(touche, modificateurs);
        const std::string cle = nom != nullptr ? nom : "";
        g_free(nom);
        if (auto it = raccourcis_.find(cle); it != raccourcis_.end()) return it->second;
        const FonctionsRaccourcis* f = raccourcis_possibles_ ? raccourcis_clavier() : nullptr;
        if (f == nullptr) return erreur("raccourcis globaux indisponibles dans cette session");
        if (!f->associer(cle.c_str(), &BureauGtk::sur_touche, this)) return erreur("raccourci déjà pris");
        const std::uint32_t identifiant = ++dernier_raccourci_;
        raccourcis_.emplace(cle, identifiant);
        return identifiant;
    }

    void desenregistrer_raccourcis() override {
        // A shortcut was registered only through the loaded library.
        for (const auto& [cle, identifiant] : raccourcis_) raccourcis_clavier()->delier_tout(cle.c_str());
        raccourcis_.clear();
    }

    void sur_raccourci(GestionnaireRaccourci gestionnaire) override { gestionnaire_raccourci_ = std::move(gestionnaire); }

private:
    // keybinder reports presses only, on the main loop.
    static void sur_touche(const char* cle, void* donnees) {
        auto* moi = static_cast<BureauGtk*>(donnees);
        auto it = cle != nullptr ? moi->raccourcis_.find(std::string_view(cle)) : moi->raccourcis_.end();
        if (it == moi->raccourcis_.end() || !moi->gestionnaire_raccourci_) return;
        const std::uint32_t identifiant = it->second;
        sans_exception([&] { moi->gestionnaire_raccourci_(identifiant, true); });
    }

    // GTK asks for dark variants when the user chose the dark theme, light ones for the light
    // theme, and otherwise as the desktop prefers, now and when that changes; WebKit reports the
    // same to the page, whose "Système" theme follows it.
    void suivre_preference_sombre() {
        // Without the desktop's key, its preference is what GTK was given at start (its settings
        // file).
        gboolean initiale = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &initiale, nullptr);
        sombre_sans_preference_ = initiale != FALSE;
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (source == nullptr) return appliquer_sombre();
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
        if (schema == nullptr) return appliquer_sombre();
        const bool connue = g_settings_schema_has_key(schema, "color-scheme");
        g_settings_schema_unref(schema);
        if (!connue) return appliquer_sombre();
        preference_ = g_settings_new("org.gnome.desktop.interface");
        const auto changee = +[](GSettings*, gchar*, gpointer moi) { static_cast<BureauGtk*>(moi)->appliquer_sombre(); };
        g_signal_connect(preference_, "changed::color-scheme", G_CALLBACK(changee), this);
        appliquer_sombre();
    }

    void appliquer_sombre() {
        bool sombre = sombre_sans_preference_;
        if (choix_sombre_) {
            sombre = *choix_sombre_;
        } else if (preference_ != nullptr) {
            gchar* choix = g_settings_get_string(preference_, "color-scheme");
            sombre = g_strcmp0(choix, "prefer-dark") == 0;
            g_free(choix);
        }
        // Setting the preference makes GTK load its whole theme again, even to the value it
        // already has (tens of milliseconds, on the main thread, twice before the page is drawn):
        // it is set only when it changes.
        GtkSettings* reglages = gtk_settings_get_default();
        gboolean actuelle = FALSE;
        g_object_get(reglages, "gtk-application-prefer-dark-theme", &actuelle, nullptr);
        if ((actuelle != FALSE) != sombre)
            g_object_set(reglages, "gtk-application-prefer-dark-theme", sombre ? TRUE : FALSE, nullptr);
    }

    static std::string fmt_existe(std::string_view e) {
        return "une fenêtre nommée « " + std::string(e) + " » existe déjà";
    }

    static std::string_view enlever_barre(std::string_view chemin) {
        while (chemin.starts_with('/')) chemin.remove_prefix(1);
        return chemin;
    }

    template <class F>
    Resultat<void> sur_fenetre(std::string_view e, F&& action) {
        auto it = fenetres_.find(e);
        if (it == fenetres_.end()) return erreur("fenêtre introuvable : " + std::string(e));
        action(*it->second);
        return {};
    }

    Fenetre* fenetre_de_vue(WebKitWebView* vue) {
        for (auto& [etiquette, f] : fenetres_)
            if (f->vue == vue) return f.get();
        return nullptr;
    }

    static void sur_requete(WebKitURISchemeRequest* requete, gpointer donnees) {
        auto* moi = static_cast<BureauGtk*>(donnees);
        // Only windows that show the program's own page are served its files and its bridge.
        Fenetre* f = moi->fenetre_de_vue(webkit_uri_scheme_request_get_web_view(requete));
        if (f == nullptr || !f->page_propre) return refuser(requete, PAGE_RESERVEE);
        const char* chemin_c = webkit_uri_scheme_request_get_path(requete);
        const std::string_view chemin = chemin_c != nullptr ? chemin_c : "";
        if (chemin == CHEMIN_APPEL || chemin == CHEMIN_EVENEMENTS) {
            if (!demande_du_pont(f, requete)) return refuser(requete, "appel refusé");
            f->page_ecoute = true;
            if (chemin == CHEMIN_APPEL)
                moi->recevoir_appel(*f, requete);
            else
                ecouter(*f, requete);
            return;
        }
        if (!moi->parametres_.servir) return refuser(requete, PAGE_RESERVEE);
        ReponsePage r;
        if (!sans_exception([&] { r = moi->parametres_.servir(chemin); })) {
            r = {};
            r.statut = 500;
            r.type_contenu = "text/plain";
        }
        terminer_requete(requete, r);
    }

    static void refuser(WebKitURISchemeRequest* requete, const char* texte) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, texte);
        webkit_uri_scheme_request_finish_error(requete, e);
        g_error_free(e);
    }

    // A bridge request must come from the program's page as the window shows it now (a window that
    // navigated elsewhere gets nothing), and be a script's POST, not a link or an image the page
    // would show. The page's policy lets no other origin into it, not even as a frame.
    static bool demande_du_pont(Fenetre* f, WebKitURISchemeRequest* requete) {
        return adresse_propre(webkit_web_view_get_uri(f->vue)) &&
               g_strcmp0(webkit_uri_scheme_request_get_http_method(requete), "POST") == 0;
    }

    void recevoir_appel(Fenetre& f, WebKitURISchemeRequest* requete) {
        AppelPage appel{f.etiquette, lire_corps(requete)};
        auto repondre = std::make_shared<ReponseGtk>(postes_, requete);
        if (parametres_.appels && !sans_exception([&] { parametres_.appels(std::move(appel), repondre); }))
            repondre->rejeter("\"tâche interrompue\"");
    }

    // The page asks for its events: answered at once when some wait, else held until one comes.
    // A page has one request out at a time; an older one still held is answered empty.
    static void ecouter(Fenetre& f, WebKitURISchemeRequest* requete) {
        f.liberer_attente();
        f.attente = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(requete));
        if (!f.evenements.empty()) f.liberer_attente();
    }

    static void sur_chargement(WebKitWebView*, WebKitLoadEvent etape, gpointer donnees) {
        if (etape == WEBKIT_LOAD_STARTED) static_cast<Fenetre*>(donnees)->oublier_page();
    }

    // The program's windows stay on their page. A link the user opens in a new window, or with
    // Ctrl or Shift held, goes to the desktop's handler when it is a web, mail or phone address.
    static gboolean sur_decision(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType genre, gpointer donnees) {
        auto* f = static_cast<Fenetre*>(donnees);
        if (genre != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            genre != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* requete = webkit_navigation_action_get_request(action);
        const char* adresse = webkit_uri_request_get_uri(requete);
        if (genre == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && adresse_propre(adresse) &&
            (webkit_navigation_action_get_modifiers(action) &
             (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) == 0)
            return FALSE;
        webkit_policy_decision_ignore(decision);
        const guint modificateurs = webkit_navigation_action_get_modifiers(action);
        const bool clic_gauche = webkit_navigation_action_get_mouse_button(action) == 1 &&
                                 (modificateurs & (GDK_MOD1_MASK | GDK_SUPER_MASK)) == 0;
        const bool ouvrir_dehors = clic_gauche &&
            (genre == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
             (modificateurs & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0);
        if (ouvrir_dehors && adresse != nullptr) {
            std::string_view a(adresse);
            if (a.starts_with("http:") || a.starts_with("https:") || a.starts_with("mailto:") ||
                a.starts_with("tel:"))
                (void)f->bureau->ouvrir(a);
        }
        return TRUE;
    }

    // A remote page stays where its filter lets it go, and never opens a further window.
    static gboolean sur_decision_distante(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType genre, gpointer donnees) {
        auto* f = static_cast<Fenetre*>(donnees);
        if (genre == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (genre != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !f->filtre_navigation) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* adresse = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        bool permise = false;
        if (adresse != nullptr) sans_exception([&] { permise = f->filtre_navigation(adresse); });
        if (!permise) webkit_policy_decision_ignore(decision);
        return permise ? FALSE : TRUE;
    }

    // The camera and the microphone only for the one origin the window names, while its page
    // shows it; the program's own page, the microphone alone (it records voice messages) or the
    // camera alone (it reads QR codes), never both at once; the screen, and every other page,
    // never.
    static gboolean sur_permission(WebKitWebView* vue, WebKitPermissionRequest* demande, gpointer donnees) {
        auto* f = static_cast<Fenetre*>(donnees);
        const bool distante = f->origine_media && origine_adresse(webkit_web_view_get_uri(vue)) == f->origine_media;
        const bool propre = f->page_propre && adresse_propre(webkit_web_view_get_uri(vue));
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(demande)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(demande);
            const bool ecran = webkit_user_media_permission_is_for_display_device(media);
            const bool micro = webkit_user_media_permission_is_for_audio_device(media);
            const bool camera = webkit_user_media_permission_is_for_video_device(media);
            if (!ecran && (distante || (propre && micro != camera)))
                webkit_permission_request_allow(demande);
            else
                webkit_permission_request_deny(demande);
            return TRUE;
        }
        if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(demande)) {
            if (distante || propre)
                webkit_permission_request_allow(demande);
            else
                webkit_permission_request_deny(demande);
            return TRUE;
        }
        return FALSE;
    }

    // The web view grants a page again, without asking, what it granted it once: after the camera
    // alone and the microphone alone, a request for both is granted from that memory, and no
    // setting or call clears it short of loading the page again. So the rule is held on what is
    // live instead: the moment the program's own page has the camera and the microphone at once,
    // both stop.
    static void sur_capture_propre(WebKitWebView* vue, GParamSpec*, gpointer) {
        if (webkit_web_view_get_camera_capture_state(vue) == WEBKIT_MEDIA_CAPTURE_STATE_NONE ||
            webkit_web_view_get_microphone_capture_state(vue) == WEBKIT_MEDIA_CAPTURE_STATE_NONE)
            return;
        journal_avert(CIBLE, "la page avait la caméra et le micro à la fois : les deux sont arrêtés");
        webkit_web_view_set_camera_capture_state(vue, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
        webkit_web_view_set_microphone_capture_state(vue, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
    }

    // Trusts the certificate of `fichier` for the host of `adresse`; a file that does not read
    // trusts nothing.
    void faire_confiance(const std::string& fichier, std::string_view adresse) {
        GUri* uri = g_uri_parse(std::string(adresse).c_str(), G_URI_FLAGS_NONE, nullptr);
        if (uri == nullptr) return;
        const char* hote = g_uri_get_host(uri);
        GTlsCertificate* certificat = g_tls_certificate_new_from_file(fichier.c_str(), nullptr);
        if (certificat != nullptr && hote != nullptr)
            webkit_web_context_allow_tls_certificate_for_host(contexte_, certificat, hote);
        if (certificat != nullptr) g_object_unref(certificat);
        g_uri_unref(uri);
    }

    static void sur_page_perdue(WebKitWebView* vue, WebKitWebProcessTerminationReason raison, gpointer donnees) {
        auto* f = static_cast<Fenetre*>(donnees);
        journal_avert(CIBLE, "le processus de la page de la fenêtre « {} » s'est arrêté ({}) : page rechargée",
                      f->etiquette,
                      raison == WEBKIT_WEB_PROCESS_CRASHED                   ? "plantage"
                      : raison == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "mémoire épuisée"
                                                                           : "arrêt demandé");
        webkit_web_view_reload(vue);
    }

    static gboolean sur_fermeture(GtkWidget*, GdkEvent*, gpointer donnees) {
        auto* f = static_cast<Fenetre*>(donnees);
        bool refusee = false;
        if (f->gestionnaire) sans_exception([&] { refusee = f->gestionnaire(EvenementFenetre::DemandeFermeture); });
        return refusee ? TRUE : FALSE;
    }

    static void sur_destruction(GtkWidget*, gpointer donnees) {
        auto* f = static_cast<Fenetre*>(donnees);
        BureauGtk* moi = f->bureau;
        auto it = moi->fenetres_.find(f->etiquette);
        if (it == moi->fenetres_.end()) return;
        std::unique_ptr<Fenetre> garde = std::move(it->second);
        moi->fenetres_.erase(it);
        if (garde->gestionnaire) sans_exception([&] { (void)garde->gestionnaire(EvenementFenetre::Detruite); });
    }

    // The indicator watches for the tray's host and asks for the session bus on its own, each
    // through GLib's thread pool: on a loaded machine it can see the host before it has the bus
    // (joining the bus first does not help: its request still goes through the pool), make its
    // proxy to the host with no connection, and never register, though it serves its item. So the
    // host is watched from here too, and an item still unregistered a while after the host is
    // seen is registered by the program itself, on the same connection the library serves it on.
    // A host that appears again later is taken in by the library itself, and checked the same way.
    static void sur_liaison_plateau(AppIndicator*, gboolean liee, gpointer donnees) {
        static_cast<BureauGtk*>(donnees)->plateau_inscrit_ = liee != FALSE;
    }

    static void sur_hote_apparu(GDBusConnection*, const gchar*, const gchar*, gpointer donnees) {
        auto* moi = static_cast<BureauGtk*>(donnees);
        moi->delai_verification_ = DELAI_VERIFICATION_PLATEAU_MS;
        moi->verifier_plateau_plus_tard();
    }

    static void sur_hote_parti(GDBusConnection*, const gchar*, gpointer donnees) {
        auto* moi = static_cast<BureauGtk*>(donnees);
        moi->plateau_inscrit_ = false;
        if (moi->verification_plateau_ != 0) g_source_remove(std::exchange(moi->verification_plateau_, 0));
    }

    void verifier_plateau_plus_tard() {
        if (verification_plateau_ != 0) g_source_remove(verification_plateau_);
        verification_plateau_ = g_timeout_add(delai_verification_, &BureauGtk::verifier_plateau, this);
    }

    static gboolean verifier_plateau(gpointer donnees) {
        auto* moi = static_cast<BureauGtk*>(donnees);
        moi->verification_plateau_ = 0;
        if (moi->plateau_inscrit_) return G_SOURCE_REMOVE;
        journal_avert(CIBLE, "zone de notification : l'icône ne s'est pas inscrite auprès du panneau, "
                             "le programme l'inscrit lui-même");
        g_dbus_connection_call(moi->bus_session_, HOTE_PLATEAU, "/StatusNotifierWatcher", HOTE_PLATEAU,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", moi->chemin_element_.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, moi->inscription_, &BureauGtk::sur_inscription,
                               moi);
        return G_SOURCE_REMOVE;
    }

    // A cancelled call is the desktop going away: nothing of it may be touched then.
    static void sur_inscription(GObject* bus, GAsyncResult* resultat, gpointer donnees) {
        GError* echec = nullptr;
        GVariant* reponse = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), resultat, &echec);
        if (reponse != nullptr) g_variant_unref(reponse);
        if (g_error_matches(echec, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(echec);
            return;
        }
        auto* moi = static_cast<BureauGtk*>(donnees);
        if (echec == nullptr) {
            moi->plateau_inscrit_ = true;
            return;
        }
        journal_avert(CIBLE, "zone de notification : le panneau refuse l'icône ({}), nouvel essai", echec->message);
        g_error_free(echec);
        moi->delai_verification_ = std::min(moi->delai_verification_ * 2, DELAI_VERIFICATION_PLATEAU_MAX_MS);
        moi->verifier_plateau_plus_tard();
    }

    static void sur_element_menu(GtkMenuItem* item, gpointer donnees) {
        auto* moi = static_cast<BureauGtk*>(donnees);
        if (moi->mise_a_jour_ || !moi->gestionnaire_menu_) return;
        auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "quorlin-id"));
        if (id != nullptr) sans_exception([&] { moi->gestionnaire_menu_(*id); });
    }

    ParametresBureau parametres_;
    std::shared_ptr<FilePostes> postes_ = std::make_shared<FilePostes>();
    WebKitWebContext* contexte_ = nullptr;
    std::map<std::string, std::unique_ptr<Fenetre>, std::less<>> fenetres_;
    GSettings* preference_ = nullptr;
    // The user's theme when it is not the desktop's: dark or light.
    std::optional<bool> choix_sombre_;
    bool sombre_sans_preference_ = false;
    AppIndicator* indicateur_ = nullptr;
    GDBusConnection* bus_session_ = nullptr;   // held while the indicator lives
    // The indicator's registration with the tray's host, watched from here (see
    // sur_hote_apparu): whether it is done, the host's name watch, the pending check and its
    // delay, and what cancels our own registration call when the desktop goes.
    std::string chemin_element_;
    bool plateau_inscrit_ = false;
    guint veille_hote_ = 0;
    guint verification_plateau_ = 0;
    guint delai_verification_ = DELAI_VERIFICATION_PLATEAU_MS;
    GCancellable* inscription_ = g_cancellable_new();
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> elements_;
    GestionnaireMenu gestionnaire_menu_;
    bool mise_a_jour_ = false;
    GMainLoop* boucle_ = nullptr;
    bool quitte_ = false;
    std::vector<guint> signaux_arret_;
    int code_ = 0;
    bool raccourcis_possibles_ = false;
    std::map<std::string, std::uint32_t, std::less<>> raccourcis_;   // GTK's name → identifier
    std::uint32_t dernier_raccourci_ = 0;
    GestionnaireRaccourci gestionnaire_raccourci_;
};

}  // namespace

std::optional<std::string> accelerateur_gtk(std::string_view accelerateur) {
    struct Nom {
        std::string_view saisi, gtk;
    };
    static constexpr Nom MODIFICATEURS[] = {
        {"ctrl", "<Control>"},  {"control", "<Control>"}, {"commandorcontrol", "<Control>"},
        {"cmdorctrl", "<Control>"}, {"alt", "<Alt>"},     {"option", "<Alt>"},
        {"shift", "<Shift>"},   {"super", "<Super>"},     {"meta", "<Super>"},
        {"cmd", "<Super>"},     {"command", "<Super>"},
    };
    static constexpr Nom TOUCHES[] = {
        {"space", "space"},     {"enter", "Return"},      {"return", "Return"},   {"esc", "Escape"},
        {"escape", "Escape"},   {"tab", "Tab"},           {"backspace", "BackSpace"}, {"delete", "Delete"},
        {"insert", "Insert"},   {"home", "Home"},         {"end", "End"},         {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"}, {"up", "Up"},          {"down", "Down"},       {"left", "Left"},
        {"right", "Right"},     {"plus", "plus"},         {"minus", "minus"},
    };
    auto minuscules = [](std::string_view t) {
        std::string r(t);
        for (char& c : r)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return r;
    };
    std::vector<std::string_view> morceaux;
    for (std::size_t debut = 0;;) {
        const auto plus = accelerateur.find('+', debut);
        morceaux.push_back(accelerateur.substr(debut, plus == std::string_view::npos ? std::string_view::npos : plus - debut));
        if (plus == std::string_view::npos) break;
        debut = plus + 1;
    }
    std::string forme;
    for (std::size_t i = 0; i + 1 < morceaux.size(); ++i) {
        const std::string m = minuscules(morceaux[i]);
        auto it = std::find_if(std::begin(MODIFICATEURS), std::end(MODIFICATEURS), [&](const Nom& n) { return n.saisi == m; });
        if (it == std::end(MODIFICATEURS)) return std::nullopt;
        forme += it->gtk;
    }
    const std::string_view touche = morceaux.back();
    if (touche.empty()) return std::nullopt;
    for (char c : touche)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
    const std::string m = minuscules(touche);
    auto it = std::find_if(std::begin(TOUCHES), std::end(TOUCHES), [&](const Nom& n) { return n.saisi == m; });
    if (it != std::end(TOUCHES))
        forme += it->gtk;
    else if (m.size() >= 2 && m.size() <= 3 && m[0] == 'f' && std::all_of(m.begin() + 1, m.end(), [](char c) {
                 return c >= '0' && c <= '9';
             }))
        forme += "F" + m.substr(1);   // key names are case-sensitive: "F5", never "f5"
    else
        forme += touche;
    return forme;
}

TaillesFenetre tailles_dans_zone(Taille voulue, Taille minimum, Taille zone) {
    const int largeur = std::max(1, zone.largeur - CADRE_LARGEUR);
    const int hauteur = std::max(1, zone.hauteur - CADRE_HAUTEUR);
    return {{std::min(voulue.largeur, largeur), std::min(voulue.hauteur, hauteur)},
            {std::min(minimum.largeur, largeur), std::min(minimum.hauteur, hauteur)}};
}

void montrer_echec_demarrage(std::string_view titre, std::string_view erreur, std::string_view conseil) {
    GtkWidget* dialogue = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                                 "%s", std::string(titre).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialogue), "%s\n\n%s", std::string(conseil).c_str(),
                                             std::string(erreur).c_str());
    gtk_window_set_title(GTK_WINDOW(dialogue), std::string(titre).c_str());
    gtk_window_set_position(GTK_WINDOW(dialogue), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialogue), TRUE);
    // The signals that end the program close the window, as the user would: the main loop that
    // they otherwise quit waits for it.
    std::vector<guint> signaux;
    for (const int signal : SIGNAUX_ARRET)
        signaux.push_back(g_unix_signal_add(signal, +[](gpointer d) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
            return G_SOURCE_CONTINUE;
        }, dialogue));
    gtk_dialog_run(GTK_DIALOG(dialogue));
    for (const guint source : signaux) g_source_remove(source);
    gtk_widget_destroy(dialogue);
}

Resultat<std::unique_ptr<Bureau>> creer_bureau(ParametresBureau parametres) {
    if (!gtk_init_check(nullptr, nullptr))
        return erreur("aucun affichage : ni DISPLAY ni WAYLAND_DISPLAY ne désigne un écran ouvert");
    return std::unique_ptr<Bureau>(std::make_unique<BureauGtk>(std::move(parametres)));
}

}  // namespace quorlin::plateforme::bureau
