#pragma once
// The desktop as the rest of the program sees it: windows showing the page, the page's calls and
// the events sent to it, the tray icon and its menu, desktop notifications, the system opener and
// the main loop. The GTK, WebKitGTK, ayatana-appindicator and libnotify layer lives behind this
// interface (bureau_gtk.cpp); tests of the frame use a recording fake.
//
// Threads: every operation runs on the main thread (the thread that created the desktop), except
// `emettre`, `notifier` and `poster`, which any thread may call.

#include "commun/resultat.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::plateforme::bureau {

// The scheme and origin the program's own page is served from.
inline constexpr std::string_view SCHEMA_PAGE = "quorlin-page";
inline constexpr std::string_view ORIGINE_PAGE = "quorlin-page://app";
// The page's bridge, under its own origin, both POST: a call (its text is the body, the answer's
// envelope the reply) and the event stream (each request is held until events wait, and answered
// with them, in order, as a JSON array of [name, payload] pairs).
inline constexpr std::string_view CHEMIN_APPEL = "/_pont/appel";
inline constexpr std::string_view CHEMIN_EVENEMENTS = "/_pont/evenements";

// Side of the badge image, in pixels.
inline constexpr int PASTILLE_COTE = 32;

struct DescriptionFenetre {
    std::string etiquette;       // "main", "mini", "visio"
    std::string titre;
    // The program's own page: a path of the page ("index.html?vue=mini"), shown with the page
    // bridge. Otherwise a full address of a remote page, shown without any bridge.
    std::string adresse;
    bool page_propre = true;
    int largeur = 800;           // inner size, logical pixels
    int hauteur = 600;
    int largeur_min = 0;         // 0: no minimum
    int hauteur_min = 0;
    bool redimensionnable = true;
    bool decoree = true;
    bool barre_taches = true;
    bool toujours_dessus = false;
    bool centree = false;
    bool visible = true;
    // A remote page's guards. Every address the page is about to load goes through the filter
    // first (none lets every address through); a request of the page to open a further window
    // is always refused.
    std::function<bool(std::string_view adresse)> filtre_navigation = nullptr;
    // The one origin ("https://host[:port]") whose page may use the camera and the microphone
    // while the window shows it; none: the window's page never may. No other window's may.
    std::optional<std::string> origine_media = std::nullopt;
    // A certificate (PEM file) trusted for the address's host besides the system's authorities:
    // the one the program's own HTTPS client is told to trust, so the page's host is trusted
    // exactly as the program's requests to it are.
    std::optional<std::string> certificat_hote = std::nullopt;
};

enum class EvenementFenetre {
    DemandeFermeture,   // the user (or fermer()) asks the window to close
    Detruite,           // the window is gone
};
// For a close request, true refuses the close; the answer is ignored for the other events.
using GestionnaireFenetre = std::function<bool(EvenementFenetre)>;

// One call of the page: the calling window and the text its bridge posted.
struct AppelPage {
    std::string fenetre;
    std::string message;
};

// Settles the page's pending call exactly once (later calls are ignored): the page's promise
// resolves with the JSON value, or is rejected with it. Any thread may answer.
class Reponse {
public:
    virtual ~Reponse() = default;
    virtual void resoudre(std::string json) = 0;
    virtual void rejeter(std::string json) = 0;
};
using GestionnaireAppels = std::function<void(AppelPage, std::shared_ptr<Reponse>)>;

// The answer to a request of the page's scheme.
struct ReponsePage {
    int statut = 200;
    std::string type_contenu;
    std::vector<std::pair<std::string, std::string>> entetes;
    std::string corps;
};
using ServeurPage = std::function<ReponsePage(std::string_view chemin)>;

enum class GenreElement { Simple, Case, Separateur };
struct ElementMenu {
    std::string identifiant;
    std::string texte;
    GenreElement genre = GenreElement::Simple;
    bool actif = true;
    bool coche = false;
};
struct DescriptionPlateau {
    std::string identifiant;
    std::string infobulle;
    std::vector<ElementMenu> elements;   // in menu order
};
using GestionnaireMenu = std::function<void(std::string_view identifiant)>;

// A press (true) or release (false) of a registered global shortcut, by its identifier.
using GestionnaireRaccourci = std::function<void(std::uint32_t identifiant, bool presse)>;

class Bureau {
public:
    virtual ~Bureau() = default;

    // ---- Windows ----
    virtual commun::Resultat<void> creer_fenetre(const DescriptionFenetre& description) = 0;
    virtual bool existe(std::string_view etiquette) const = 0;
    virtual commun::Resultat<void> montrer(std::string_view etiquette) = 0;
    virtual commun::Resultat<void> cacher(std::string_view etiquette) = 0;
    virtual commun::Resultat<void> minimiser(std::string_view etiquette) = 0;
    virtual commun::Resultat<void> deminimiser(std::string_view etiquette) = 0;
    virtual commun::Resultat<void> focaliser(std::string_view etiquette) = 0;
    // Asks the window to close, as its close button does: its handler may refuse.
    virtual commun::Resultat<void> fermer(std::string_view etiquette) = 0;
    // Destroys the window without a close request, so nothing can refuse it; its handler still
    // sees it destroyed.
    virtual commun::Resultat<void> detruire(std::string_view etiquette) = 0;
    virtual commun::Resultat<void> garder_dessus(std::string_view etiquette, bool dessus) = 0;
    // Asks for the user's attention (urgent), or withdraws the request.
    virtual commun::Resultat<void> demander_attention(std::string_view etiquette, bool attention) = 0;
    virtual commun::Resultat<void> redimensionner(std::string_view etiquette, int largeur,
                                                  int hauteur) = 0;
    virtual commun::Resultat<void> commencer_deplacement(std::string_view etiquette) = 0;
    // Draws a badge over the window's icon as the taskbar shows it: PASTILLE_COTE × PASTILLE_COTE
    // RGBA pixels, 8 bits a channel, rows from the top; an empty image removes the badge.
    virtual commun::Resultat<void> definir_pastille(std::string_view etiquette,
                                                    std::span<const std::uint8_t> rgba) = 0;
    virtual void sur_evenement(std::string_view etiquette, GestionnaireFenetre gestionnaire) = 0;

    // Sends an event with its JSON payload to every window showing the program's own page.
    virtual void emettre(std::string_view evenement, std::string_view charge_json) = 0;

    // ---- Tray ----
    virtual commun::Resultat<void> creer_plateau(const DescriptionPlateau& description,
                                                 GestionnaireMenu gestionnaire) = 0;
    // Sets a check item's mark without running the menu handler.
    virtual void cocher(std::string_view identifiant, bool coche) = 0;

    // ---- Desktop ----
    // Opens an address with the program the desktop associates with it.
    virtual commun::Resultat<void> ouvrir(std::string_view adresse) = 0;
    virtual void notifier(std::string_view titre, std::string_view texte) = 0;
    // Light or dark for what GTK draws itself (a select's list, dialogs), which WebKit also
    // reports to the page as its preferred colour scheme: dark when `sombre` is true, light when
    // false, the desktop's own preference (followed as it changes) when none.
    virtual void preferer_sombre(std::optional<bool> sombre) = 0;

    // ---- Main loop ----
    // Queues `f` on the main loop; it runs later, in posting order.
    virtual void poster(std::function<void()> f) = 0;
    // Runs the main loop until quitter(), then hides every window at once; answers the exit code.
    // From its call on, SIGTERM, SIGINT and SIGHUP quit it as quitter(0) does; the same signals
    // again, up to the window host's end, change nothing.
    virtual int executer() = 0;
    virtual void quitter(int code) = 0;

    // ---- Global shortcuts ----
    // Registers an accelerator (modifiers and a key joined by "+": "Ctrl+Alt+D") for the whole
    // desktop and answers its identifier; the same accelerator registered again keeps its one
    // registration and identifier. An error when the text is no accelerator, or when the desktop
    // refuses it (another program holds it, or the session offers no global shortcuts).
    virtual commun::Resultat<std::uint32_t> enregistrer_raccourci(std::string_view accelerateur) = 0;
    virtual void desenregistrer_raccourcis() = 0;
    // The handler of the registered shortcuts, on the main thread.
    virtual void sur_raccourci(GestionnaireRaccourci gestionnaire) = 0;
};

// An accelerator of the settings ("Ctrl+Alt+D", modifiers in any case, "Control", "Super",
// "Shift" too) in GTK's form ("<Control><Alt>D"); none when it names no key or an unknown
// modifier.
std::optional<std::string> accelerateur_gtk(std::string_view accelerateur);

struct ParametresBureau {
    ServeurPage servir;
    GestionnaireAppels appels;
    // Writes the pages' console messages to standard output (tests read the CSP's refusals there).
    bool console_sur_sortie = false;
    // Gives the web view WebKit's simulated camera and microphone instead of the machine's
    // (the test display has none).
    bool capture_simulee = false;
};

// The inner size of a window that must fit the screen's work area: the wanted size, and the
// minimum, each cut to the area less room for the window manager's frame.
struct Taille {
    int largeur = 0;
    int hauteur = 0;
    bool operator==(const Taille&) const = default;
};
struct TaillesFenetre {
    Taille taille;
    Taille minimum;
    bool operator==(const TaillesFenetre&) const = default;
};
TaillesFenetre tailles_dans_zone(Taille voulue, Taille minimum, Taille zone);

// Shows a start-up failure in a small window of its own (the error and what to do about it) and
// returns once the user has closed it. Needs the display that creer_bureau opened; on the main
// thread.
void montrer_echec_demarrage(std::string_view titre, std::string_view erreur, std::string_view conseil);

// Opens the display and creates the desktop layer on the calling thread, which becomes the main
// thread. Without a display: an error saying so.
commun::Resultat<std::unique_ptr<Bureau>> creer_bureau(ParametresBureau parametres);

}  // namespace quorlin::plateforme::bureau
