#pragma once
// Helpers of the desktop tests: a page table built from texts, the main loop run until a
// condition holds, and the pixels of a window read back from the display.

#include "cadre/fichiers_page.hpp"
#include "plateforme/bureau.hpp"

#include <brotli/encode.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
// condition for 30 s and notes "échec {nom}" when it never holds. The test may show a view with
// the event "essai_vue" (its name): the driver notes "vue {nom}" once it is drawn.
inline const std::string PRELUDE_PILOTE = R"(
import { invoquer, ecouter } from "/assets/pont.js";
ecouter("essai_vue", (vue) => {
  document.querySelector(`.navigation button[data-vue='${vue}']`)?.click();
  requestAnimationFrame(() => requestAnimationFrame(() => noter("vue " + vue)));
});
const noter = (texte) => invoquer("journaliser_erreur", { texte });
const pause = () => new Promise((r) => setTimeout(r, 50));
async function attendre(condition, nom) {
  for (let i = 0; i < 600; i++) {
    const v = condition();
    if (v) return v;
    await pause();
  }
  await noter("échec " + nom);
  throw new Error(nom);
}
)";

// Runs the main loop until `condition` holds or `delai` has passed; answers the condition.
inline bool iterer_jusqua(const std::function<bool()>& condition,
                          std::chrono::milliseconds delai = std::chrono::seconds(60)) {
    const auto fin = std::chrono::steady_clock::now() + delai;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > fin) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
inline size_t couleurs_fenetre(GtkWindow* fenetre, size_t plafond = 16) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(fenetre));
    if (gdk == nullptr) return 0;
    const int l = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
    GdkPixbuf* image = gdk_pixbuf_get_from_window(gdk, 0, 0, l, h);
    if (image == nullptr) return 0;
    std::set<std::uint32_t> couleurs;
    const int canaux = gdk_pixbuf_get_n_channels(image), pas = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    for (int y = 0; y < gdk_pixbuf_get_height(image) && couleurs.size() < plafond; ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
            const guchar* p = pixels + y * pas + x * canaux;
            couleurs.insert(static_cast<std::uint32_t>(p[0] << 16 | p[1] << 8 | p[2]));
        }
    g_object_unref(image);
    return couleurs.size();
}

// The window's pixels as the display shows them; null when it is not on screen.
inline GdkPixbuf* image_fenetre(GtkWindow* fenetre) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(fenetre));
    if (gdk == nullptr) return nullptr;
    return gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
}

// Saves what the window shows as a PNG among the test build's artefacts (captures/).
inline bool capturer_fenetre(GtkWindow* fenetre, const std::string& nom) {
    const auto dossier = std::filesystem::path(QR_BINAIRES) / "captures";
    std::filesystem::create_directories(dossier);
    GdkPixbuf* image = image_fenetre(fenetre);
    if (image == nullptr) return false;
    const bool ecrit = gdk_pixbuf_save(image, (dossier / (nom + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(image);
    return ecrit;
}

// Gives the window that inner size, waits for the page to be drawn at it, and saves it.
inline bool capturer_a_la_taille(GtkWindow* fenetre, int largeur, int hauteur, const std::string& nom) {
    gtk_window_resize(fenetre, largeur, hauteur);
    iterer_jusqua([&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(fenetre));
        return gdk != nullptr && gdk_window_get_width(gdk) == largeur && gdk_window_get_height(gdk) == hauteur;
    }, std::chrono::seconds(10));
    iterer_jusqua([] { return false; }, std::chrono::milliseconds(1500));
    return capturer_fenetre(fenetre, nom + "-" + std::to_string(largeur));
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
// normally) and what it wrote on standard output (and standard error with `avec_erreurs`).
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
    pid_t pid = 0;
    const int lance = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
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
