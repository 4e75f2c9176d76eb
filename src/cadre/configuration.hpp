#pragma once
// The constant description of the program that the window host needs before it opens anything:
// identity, the declared window, the content security policy of the page, the settings of the
// deep-link and self-update facilities, the package description, and the page files.

#include "cadre/autorisations.hpp"
#include "cadre/fichiers_page.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/mise_a_jour.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorlin::cadre::configuration {

inline constexpr std::string_view NOM_PRODUIT = "Quorlin Ruziz";
inline constexpr std::string_view IDENTIFIANT = "re.quorlin.ruziz";
// The package version, as the build declares it ("0.2.12").
std::string_view version();

// The maker's update site; the update folder, the application page and the manifest hang off it.
inline constexpr std::string_view SITE_MAJ = "https://ruziz.quorlin.re";
inline constexpr std::string_view DOSSIER_MAJ = "https://ruziz.quorlin.re/maj/";
inline constexpr std::string_view PAGE_APPLICATION = "https://ruziz.quorlin.re/application";
inline constexpr std::string_view MANIFESTE_MAJ = "https://ruziz.quorlin.re/maj/latest.json";
// The map-tile server the page loads map images from.
inline constexpr std::string_view SERVEUR_TUILES = "https://tile.openstreetmap.org";

struct Directive {
    std::string_view nom;
    std::string_view sources;
};

// The page's content security policy, one directive per entry, in the order written. The page
// reaches the program only through its own origin's bridge, never over the network, so it may
// connect nowhere else; nothing may change the page's base address or send a form anywhere.
inline constexpr std::array<Directive, 9> POLITIQUE = {{
    {"default-src", "'self'"},
    {"img-src", "'self' data: blob: https://tile.openstreetmap.org"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"font-src", "'self'"},
    {"script-src", "'self'"},
    {"connect-src", "'self'"},
    {"media-src", "'self' blob:"},
    {"base-uri", "'none'"},
    {"form-action", "'none'"},
}};

// The policy text: "name sources" joined by "; ", with `hachages` added to script-src's sources
// after "'self'".
std::string politique_contenu(std::span<const std::string_view> hachages = {});

struct VersionSemantique {
    unsigned majeure = 0, mineure = 0, correctif = 0;
};

struct DescriptionPaquet {
    std::string_view nom;
    VersionSemantique version;
    std::string_view auteurs;
    std::string_view description;
    std::string_view nom_paquet;
};

struct ContexteApplication {
    std::string_view nom_produit;
    std::string_view version;
    std::string_view identifiant;
    plateforme::bureau::DescriptionFenetre fenetre;   // the one declared window, "main"
    std::string politique;                             // without the script hashes
    nlohmann::ordered_json reglages_extensions;        // "deep-link", then "updater"
    const fichiers_page::TablePage* fichiers_page = nullptr;
    DescriptionPaquet description_paquet;
    const autorisations::TableAutorisations* table_autorisations = nullptr;
};

// Builds the whole context in one pass, with the page files given by the caller.
ContexteApplication construire_contexte(const fichiers_page::TablePage& fichiers);

// The self-update's settings: the manifest's address and the verifying key of the context's
// "updater" entry, the installation folder under the home folder.
plateforme::mise_a_jour::ReglagesMaj reglages_maj(const ContexteApplication& contexte);

// The declared main window, and the compact call window the page opens during a call.
plateforme::bureau::DescriptionFenetre fenetre_principale();
plateforme::bureau::DescriptionFenetre fenetre_mini(bool toujours_dessus);

}  // namespace quorlin::cadre::configuration
