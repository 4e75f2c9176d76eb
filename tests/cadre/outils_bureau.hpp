#pragma once
// Helpers of the desktop tests: a page table built from texts, the main loop run until a
// condition holds, and the pixels of a window read back from the display.

#include "cadre/fichiers_page.hpp"
#include "faux/attente.hpp"
#include "plateforme/bureau.hpp"

#include <brotli/encode.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::essais {

inline std::vector<std::uint8_t> compresser_brotli(const std::string& texte) {
    size_t taille = BrotliEncoderMaxCompressedSize(texte.size()) + 64;
    std::vector<std::uint8_t> sortie(taille);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, texte.size(),
                          reinterpret_cast<const std::uint8_t*>(texte.data()), &taille,
                          sortie.data());
    sortie.resize(taille);
    return sortie;
}

inline std::string hachage_script(const std::string& texte) {
    unsigned char condensat[32];
    unsigned int n = 0;
    EVP_Digest(texte.data(), texte.size(), condensat, &n, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int l = EVP_EncodeBlock(b64, condensat, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(l)) + "'";
}

// A page table of the test's own files, in the generated table's shape.
class TableEssai {
public:
    // Stored as given: `brut` lets a test store bytes that are not a Brotli stream.
    void ajouter(std::string chemin, const std::string& contenu, bool brut = false) {
        std::vector<std::uint8_t> octets = brut ? std::vector<std::uint8_t>(contenu.begin(), contenu.end())
                                                : compresser_brotli(contenu);
        octets_[chemin] = std::move(octets);
    }
    void hachages(std::vector<std::string> h) { hachages_ = std::move(h); }
    void en_ligne(std::string chemin, std::vector<std::string> h) { en_ligne_[chemin] = std::move(h); }

    const cadre::fichiers_page::TablePage& table() {
        fichiers_.clear();
        for (auto& [chemin, octets] : octets_) fichiers_.push_back({chemin, octets});
        vues_hachages_.assign(hachages_.begin(), hachages_.end());
        vues_en_ligne_.clear();
        groupes_.clear();
        for (auto& [chemin, liste] : en_ligne_) {
            groupes_.emplace_back(liste.begin(), liste.end());
        }
        size_t i = 0;
        for (auto& [chemin, liste] : en_ligne_) vues_en_ligne_.push_back({chemin, groupes_[i++]});
        table_ = {fichiers_, vues_hachages_, vues_en_ligne_};
        return table_;
    }

private:
    std::map<std::string, std::vector<std::uint8_t>> octets_;
    std::vector<std::string> hachages_;
    std::map<std::string, std::vector<std::string>> en_ligne_;
    std::vector<cadre::fichiers_page::FichierStocke> fichiers_;
    std::vector<std::string_view> vues_hachages_;
    std::vector<std::vector<std::string_view>> groupes_;
    std::vector<cadre::fichiers_page::HachagesEnLigne> vues_en_ligne_;
    cadre::fichiers_page::TablePage table_;
};

// The program's own page files (dist/), with a driver script of the test that index.html loads
// as a module after the page's own; the driver may use PRELUDE_PILOTE's helpers.
inline void ajouter_page_programme(TableEssai& table, const std::string& pilote) {
    const auto lire = [](const std::filesystem::path& chemin) {
        std::ifstream flux(chemin, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>()};
    };
    const auto dist = std::filesystem::path(QR_SOURCES) / "dist";
    for (const auto& f : std::filesystem::directory_iterator(dist / "assets"))
        table.ajouter("/assets/" + f.path().filename().string(), lire(f.path()));
    auto index = lire(dist / "index.html");
    index.insert(index.find("</head>"), "<script type=\"module\" src=\"/essai.js\"></script>");
    table.ajouter("/index.html", index);
    table.ajouter("/essai.js", pilote);
}

// A driver's first lines: `noter` writes a step to the page-error journal, `attendre` polls a
// condition for as long as the tests wait for anything (ATTENTE_MAX) and notes "échec {nom}" when
// it never holds. The test may show a view with
// the event "essai_vue" (its name): the driver notes "vue {nom}" once it is drawn. With the event
// "essai_mesure" (see `capturer_vue`) the driver notes what a user would find wrong in the page as
// drawn: the page scrolled off the status bar, a control off screen or over another, a text cut
// with no way to read it whole, a text too faint for what lies under it.
inline const std::string PRELUDE_PILOTE = "const ATTENTE_MAX_MS = " +
    std::to_string(std::chrono::milliseconds(ATTENTE_MAX).count()) + ";\n" + R"(
import { invoquer, ecouter } from "/assets/pont.js";
ecouter("essai_vue", (vue) => {
  document.querySelector(`.navigation button[data-vue='${vue}']`)?.click();
  requestAnimationFrame(() => requestAnimationFrame(() => noter("vue " + vue)));
});
const noter = (texte) => invoquer("journaliser_erreur", { texte });
const pause = () => new Promise((r) => setTimeout(r, 50));
async function attendre(condition, nom) {
  for (const fin = performance.now() + ATTENTE_MAX_MS; performance.now() < fin;) {
    const v = condition();
    if (v) return v;
    await pause();
  }
  await noter("échec " + nom);
  throw new Error(nom);
}
const image = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const nomDe = (e) => e.id ? "#" + e.id : e.tagName.toLowerCase() + (e.className && typeof e.className === "string"
  ? "." + e.className.trim().split(/\s+/).join(".") : "") + (e.textContent.trim() ? ` « ${e.textContent.trim().slice(0, 24)} »` : "");
const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
const lum = ([r, g, b]) => {
  const l = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * l(r) + 0.7152 * l(g) + 0.0722 * l(b);
};
function fond(e) {
  for (let n = e; n; n = n.parentElement) {
    const c = rgb(getComputedStyle(n).backgroundColor);
    if (c.length >= 3 && (c.length < 4 || c[3] > 0.5)) return c;
  }
  return rgb(getComputedStyle(document.documentElement).backgroundColor);
}
// The page as a whole never scrolls, not even for a moment while the window changes size.
let defilee = false;
const defilement = () => document.scrollingElement.scrollTop || document.scrollingElement.scrollLeft;
document.addEventListener("scroll", () => { defilee ||= Boolean(defilement()); });
function defauts() {
  const d = [];
  const L = innerWidth, H = innerHeight;
  if (defilee || defilement()) d.push("page défilée");
  const barre = document.querySelector(".barre").getBoundingClientRect();
  if (barre.top < 0 || barre.bottom > H) d.push("barre d'état hors de la fenêtre");
  const controles = [...document.querySelectorAll("button, input, select, .pastille")].filter(visible);
  // Within the window, or within the scrolling area holding them.
  for (const c of controles) {
    const r = c.getBoundingClientRect();
    let zone = null;
    for (let n = c.parentElement; n && !zone; n = n.parentElement)
      if (["auto", "scroll"].includes(getComputedStyle(n).overflowY)) zone = n.getBoundingClientRect();
    if (r.left < Math.max(0, zone?.left ?? 0) - 0.5 || r.right > Math.min(L, zone?.right ?? L) + 0.5 ||
        (!zone && (r.top < 0 || r.bottom > H + 0.5)))
      d.push("hors écran " + nomDe(c));
  }
  // Two controls overlap where both are seen: the part of a control scrolled out of its area is
  // not drawn, and covers nothing.
  const vu = (c) => {
    const r = c.getBoundingClientRect();
    let [g, h, dr, b] = [r.left, r.top, r.right, r.bottom];
    for (let n = c.parentElement; n; n = n.parentElement)
      if (["auto", "scroll", "hidden"].includes(getComputedStyle(n).overflowY)) {
        const z = n.getBoundingClientRect();
        [g, h, dr, b] = [Math.max(g, z.left), Math.max(h, z.top), Math.min(dr, z.right), Math.min(b, z.bottom)];
      }
    return { left: g, top: h, right: dr, bottom: b };
  };
  for (let i = 0; i < controles.length; i++)
    for (let j = i + 1; j < controles.length; j++) {
      const a = vu(controles[i]), b = vu(controles[j]);
      if (controles[i].contains(controles[j]) || controles[j].contains(controles[i])) continue;
      if (Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1)
        d.push("chevauchement " + nomDe(controles[i]) + " / " + nomDe(controles[j]));
    }
  // Texts: seen whole, or whole in a title shown on hover; readable on what lies under them. What
  // only a screen reader reads is not drawn.
  for (const e of document.querySelectorAll("#racine *, dialog *")) {
    if (!visible(e) || !e.textContent.trim() || e.closest(".lecteur-ecran-seul")) continue;
    const s = getComputedStyle(e);
    const coupe = s.display !== "inline" && !["auto", "scroll"].includes(s.overflowX) &&
      (s.overflowX !== "visible" || [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()));
    if (coupe && e.scrollWidth > e.clientWidth + 1 && !e.closest("[title]")?.title.includes(e.textContent.trim()))
      d.push("texte coupé " + nomDe(e));
    if (![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) || e.closest(":disabled")) continue;
    const [a, b] = [lum(rgb(s.color)), lum(fond(e))];
    const contraste = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    const grand = parseFloat(s.fontSize) >= 18 || (parseFloat(s.fontSize) >= 14 && Number(s.fontWeight) >= 600);
    if (contraste < (grand ? 3 : 4.5)) d.push(`contraste ${contraste.toFixed(1)} ` + nomDe(e));
  }
  return [...new Set(d)];
}
ecouter("essai_mesure", async ({ vue, theme, nom, largeur, hauteur, montrer }) => {
  if (theme && document.documentElement.dataset.theme !== theme) {
    await invoquer("modifier_reglages", { reglages: { theme } });
    await attendre(() => document.documentElement.dataset.theme === theme, "thème " + theme);
  }
  if (vue) document.querySelector(`.navigation button[data-vue='${vue}']`).click();
  await attendre(() => innerWidth === largeur && innerHeight === hauteur, "taille " + nom);
  // What the picture must show whole, scrolled into its view as a user would.
  if (montrer) document.querySelector(montrer)?.scrollIntoView({ block: "nearest" });
  await image();
  // A theme change starts the controls' colour transitions: measure the colours they end on.
  await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
  await noter(`mesure ${nom} : ${defauts().join(" | ") || "rien à redire"}`);
});

)";

// Runs the main loop until `condition` holds or `delai` has passed; answers the condition.
inline bool iterer_jusqua(const std::function<bool()>& condition, std::chrono::milliseconds delai = ATTENTE_MAX) {
    const auto fin = std::chrono::steady_clock::now() + delai;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > fin) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs the main loop until the page-error journal at `journal` holds the driver's step `ligne`
// (as `noter` wrote it); answers whether it came.
inline bool attendre_journal(const std::filesystem::path& journal, const std::string& ligne) {
    const std::string cherchee = "[interface] " + ligne + "\n";
    return iterer_jusqua([&] {
        std::ifstream flux(journal, std::ios::binary);
        const std::string texte{std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>()};
        return texte.find(cherchee) != std::string::npos;
    });
}

inline GtkWindow* trouver_fenetre(const std::string& titre) {
    GList* liste = gtk_window_list_toplevels();
    GtkWindow* trouvee = nullptr;
    for (GList* l = liste; l != nullptr; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(w);
        // The program's windows hold a web view; menus and the tray's fallback icon have windows
        // of their own, titled after their owner.
        GtkWidget* enfant = gtk_bin_get_child(GTK_BIN(w));
        const bool page = enfant != nullptr && std::string_view(G_OBJECT_TYPE_NAME(enfant)) == "WebKitWebView";
        if (page && t != nullptr && titre == t) trouvee = w;
    }
    g_list_free(liste);
    return trouvee;
}

inline bool fenetre_visible(const std::string& titre) {
    GtkWindow* w = trouver_fenetre(titre);
    return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
}

// How many different colours the window's area shows on the display (counting stops at `plafond`).
// A window of one colour is read whole, pixel after pixel: the few colours found so far are kept
// in a short list, which each pixel mostly matches at its first entry.
inline size_t couleurs_fenetre(GtkWindow* fenetre, size_t plafond = 16) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(fenetre));
    if (gdk == nullptr) return 0;
    const int l = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
    GdkPixbuf* image = gdk_pixbuf_get_from_window(gdk, 0, 0, l, h);
    if (image == nullptr) return 0;
    std::vector<std::uint32_t> couleurs;
    const int canaux = gdk_pixbuf_get_n_channels(image), pas = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    for (int y = 0; y < gdk_pixbuf_get_height(image) && couleurs.size() < plafond; ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
            const guchar* p = pixels + y * pas + x * canaux;
            const auto c = static_cast<std::uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
            if (std::find(couleurs.begin(), couleurs.end(), c) == couleurs.end()) couleurs.push_back(c);
        }
    g_object_unref(image);
    return couleurs.size();
}

// Whether the window shows its page drawn (more than one colour), asked after the loop has run
// what it has ready: reading the window back from the display takes far longer than an event, and
// a wait that asked it after each single event would leave the page too little of the loop to draw.
inline bool fenetre_dessinee(GtkWindow* fenetre) {
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    return couleurs_fenetre(fenetre) > 1;
}

// What the window's page draws, as the web view renders it (another window over it, or a part
// of it beyond the screen's edge, changes nothing); null when there is no page to render.
inline GdkPixbuf* image_fenetre(GtkWindow* fenetre) {
    GtkWidget* enfant = gtk_bin_get_child(GTK_BIN(fenetre));
    if (enfant == nullptr || !WEBKIT_IS_WEB_VIEW(enfant)) return nullptr;
    struct Instantane {
        cairo_surface_t* surface = nullptr;
        bool fini = false;
    } instantane;
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(enfant), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* vue, GAsyncResult* resultat, gpointer donnees) {
            auto* i = static_cast<Instantane*>(donnees);
            i->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(vue), resultat, nullptr);
            i->fini = true;
        },
        &instantane);
    iterer_jusqua([&] { return instantane.fini; });
    if (instantane.surface == nullptr) return nullptr;
    GdkPixbuf* image = gdk_pixbuf_get_from_surface(instantane.surface, 0, 0,
                                                   cairo_image_surface_get_width(instantane.surface),
                                                   cairo_image_surface_get_height(instantane.surface));
    cairo_surface_destroy(instantane.surface);
    return image;
}

// Saves what the window's page draws as a PNG among the test build's artefacts (captures/).
inline bool capturer_fenetre(GtkWindow* fenetre, const std::string& nom) {
    const auto dossier = std::filesystem::path(QR_BINAIRES) / "captures";
    std::filesystem::create_directories(dossier);
    GdkPixbuf* image = image_fenetre(fenetre);
    if (image == nullptr) return false;
    const bool ecrit = gdk_pixbuf_save(image, (dossier / (nom + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(image);
    return ecrit;
}

// Gives the window that inner size; answers whether the display has it so.
inline bool redimensionner(GtkWindow* fenetre, int largeur, int hauteur) {
    gtk_window_resize(fenetre, largeur, hauteur);
    return iterer_jusqua([&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(fenetre));
        return gdk != nullptr && gdk_window_get_width(gdk) == largeur && gdk_window_get_height(gdk) == hauteur;
    });
}

// Saves the window once the web view has had the time to paint what the page last drew.
inline bool capturer_apres_dessin(GtkWindow* fenetre, const std::string& nom) {
    iterer_jusqua([] { return false; }, std::chrono::milliseconds(200));
    return capturer_fenetre(fenetre, nom);
}

// Gives the window that inner size, shows the view and theme asked (the current ones when
// empty), scrolls the element `montrer` names (a CSS selector) into view when one is given, saves
// its picture as captures/{nom}.png and answers what the page found wrong in it: "rien à redire"
// when nothing. `journal` is the page-error journal the driver writes to.
inline std::string capturer_vue(plateforme::bureau::Bureau& fenetres, GtkWindow* fenetre,
                                const std::filesystem::path& journal, int largeur, int hauteur,
                                const std::string& nom, const std::string& vue = "", const std::string& theme = "",
                                const std::string& montrer = "") {
    if (!redimensionner(fenetre, largeur, hauteur)) return "taille refusée";
    fenetres.emettre("essai_mesure", nlohmann::json{{"vue", vue}, {"theme", theme}, {"nom", nom},
                                                    {"largeur", largeur}, {"hauteur", hauteur},
                                                    {"montrer", montrer}}.dump());
    const std::string debut = "[interface] mesure " + nom + " : ";
    std::string texte;
    const auto lire = [&] {
        std::ifstream flux(journal, std::ios::binary);
        texte.assign(std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>());
        return texte.find(debut) != std::string::npos;
    };
    if (!iterer_jusqua(lire)) return "pas de mesure";
    const auto i = texte.find(debut) + debut.size();
    if (!capturer_apres_dessin(fenetre, nom)) return "pas de capture";
    return texte.substr(i, texte.find('\n', i) - i);
}

// The mean brightness (0 to 255) of a rectangle of the window.
inline double luminosite(GtkWindow* fenetre, int x, int y, int largeur, int hauteur) {
    GdkPixbuf* image = image_fenetre(fenetre);
    if (image == nullptr) return -1;
    const int canaux = gdk_pixbuf_get_n_channels(image), pas = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    double somme = 0;
    int n = 0;
    for (int j = y; j < y + hauteur && j < gdk_pixbuf_get_height(image); ++j)
        for (int i = x; i < x + largeur && i < gdk_pixbuf_get_width(image); ++i, ++n) {
            const guchar* p = pixels + j * pas + i * canaux;
            somme += (p[0] + p[1] + p[2]) / 3.0;
        }
    g_object_unref(image);
    return n > 0 ? somme / n : -1;
}

// Records the page's calls; the test answers them.
struct AppelsRecus {
    std::mutex verrou;
    std::vector<plateforme::bureau::AppelPage> appels;
    std::vector<std::shared_ptr<plateforme::bureau::Reponse>> reponses;

    plateforme::bureau::GestionnaireAppels gestionnaire() {
        return [this](plateforme::bureau::AppelPage a, std::shared_ptr<plateforme::bureau::Reponse> r) {
            std::lock_guard g(verrou);
            appels.push_back(std::move(a));
            reponses.push_back(std::move(r));
        };
    }
    // The index of the first call whose message contains `texte`, or -1.
    int chercher(const std::string& texte) {
        std::lock_guard g(verrou);
        for (size_t i = 0; i < appels.size(); ++i)
            if (appels[i].message.find(texte) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
};

// Runs a program with an argument vector (no shell): its exit status (-1 when it did not exit
// normally) and what it wrote on standard output (and standard error with `avec_erreurs`). The
// program finds the tests' bound on waits in QR_ATTENTE_MAX (seconds).
inline std::pair<int, std::string> executer_programme(const std::vector<std::string>& arguments,
                                                      bool avec_erreurs = false) {
    int tube[2];
    if (::pipe(tube) != 0) return {-1, {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, tube[1], 1);
    if (avec_erreurs) posix_spawn_file_actions_adddup2(&actions, tube[1], 2);
    posix_spawn_file_actions_addclose(&actions, tube[0]);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The test's scripts wait for what they drive as long as the test itself would.
    std::string attente = "QR_ATTENTE_MAX=" + std::to_string(ATTENTE_MAX.count());
    std::vector<char*> envp{attente.data()};
    for (char** v = environ; *v != nullptr; ++v)
        if (!std::string_view(*v).starts_with("QR_ATTENTE_MAX=")) envp.push_back(*v);
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int lance = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(tube[1]);
    std::string sortie;
    char tampon[4096];
    for (ssize_t n; lance == 0 && (n = ::read(tube[0], tampon, sizeof tampon)) > 0;)
        sortie.append(tampon, static_cast<size_t>(n));
    ::close(tube[0]);
    if (lance != 0) return {-1, {}};
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    return {WIFEXITED(statut) ? WEXITSTATUS(statut) : -1, sortie};
}

}  // namespace quorlin::essais
