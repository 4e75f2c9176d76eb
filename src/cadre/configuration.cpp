/*
 * Builds the constant context that start-up makes before the desktop exists, and reads the
 * self-update settings back out of it. construire_contexte gathers the identity, main window,
 * policy, facility settings and grant table; reglages_maj later takes the "updater" entry from
 * that context, so the keys written by one must match those looked up by the other. The context
 * borrows the page files and the grant table, which must outlive it.
 */
#include "cadre/configuration.hpp"

#include "cadre/entrees_bureau.hpp"

namespace quorlin::cadre::configuration {
namespace {

// The key that verifies downloaded updates: a minisign public key (comment line and key line),
// in standard base64. The maker keeps the matching secret key off this repository.
constexpr std::string_view CLE_MAJ =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkQwOTc5QzVCRTgzNDVCMgpSV1N5UllPK3hYa0pM"
    "Y1NVYUVRajd2aGdETWJtcGNEYmVjeVduSC9lMTVnaUVIVXZqbGxMZEE5bAo=";

// Each digit shifts its part one decimal place: "0.2.12" gives 0, 2, then 1 and 1 * 10 + 2 = 12.
// Parts the text lacks stay 0.
VersionSemantique lire_version(std::string_view texte) {
    VersionSemantique v;
    unsigned* parties[] = {&v.majeure, &v.mineure, &v.correctif};
    size_t i = 0;
    for (char c : texte) {
        if (c == '.') {
            // A third dot ends the reading, since parties has no fourth slot to index.
            if (++i == 3) break;
        } else if (c >= '0' && c <= '9') {
            *parties[i] = *parties[i] * 10 + static_cast<unsigned>(c - '0');
        }
    }
    return v;
}

}  // namespace

std::string_view version() { return QR_VERSION; }

std::string politique_contenu(std::span<const std::string_view> hachages) {
    std::string texte;
    for (const auto& d : POLITIQUE) {
        // The separator goes before each directive but the first, so the text has no trailing ";
        // ".
        if (!texte.empty()) texte += "; ";
        texte.append(d.nom).append(" ").append(d.sources);
        // A hash 'sha256-x' would give "script-src 'self' 'sha256-x'"; other directives ignore the
        // hashes.
        if (d.nom == "script-src")
            for (const auto& h : hachages) texte.append(" ").append(h);
    }
    return texte;
}

plateforme::bureau::DescriptionFenetre fenetre_principale() {
    plateforme::bureau::DescriptionFenetre f;
    f.etiquette = "main";
    f.titre = std::string(NOM_PRODUIT);
    f.adresse = "index.html";
    f.largeur = 1180;
    f.hauteur = 760;
    f.largeur_min = 360;
    f.hauteur_min = 560;
    f.centree = true;
    return f;
}

plateforme::bureau::DescriptionFenetre fenetre_mini(bool toujours_dessus) {
    plateforme::bureau::DescriptionFenetre f;
    f.etiquette = "mini";
    f.titre = "Quorlin Ruziz — appel en cours";
    // Same page file as the main window; the query is what tells the two addresses apart.
    f.adresse = "index.html?vue=mini";
    f.largeur = 320;
    f.hauteur = 72;
    f.redimensionnable = false;
    f.decoree = false;
    f.barre_taches = false;
    f.toujours_dessus = toujours_dessus;
    return f;
}

ContexteApplication construire_contexte(const fichiers_page::TablePage& fichiers) {
    ContexteApplication c;
    c.nom_produit = NOM_PRODUIT;
    c.version = version();
    c.identifiant = IDENTIFIANT;
    c.fenetre = fenetre_principale();
    c.politique = politique_contenu();
    // Indexing the still-null JSON value turns it into an object, and ordered_json keeps the keys
    // in insertion order.
    c.reglages_extensions["deep-link"] = {{"desktop", {{"schemes", {"quorlin"}}}}};
    c.reglages_extensions["updater"] = {{"endpoints", {std::string(MANIFESTE_MAJ)}},
                                        {"pubkey", std::string(CLE_MAJ)}};
    c.fichiers_page = &fichiers;
    c.description_paquet = {NOM_PRODUIT, lire_version(version()), "Quorlin",
                            "Quorlin Ruziz : softphone des cabinets, relié à Velmorand",
                            "quorlin-phone"};
    c.table_autorisations = &autorisations::table_autorisations();
    return c;
}

plateforme::mise_a_jour::ReglagesMaj reglages_maj(const ContexteApplication& contexte) {
    plateforme::mise_a_jour::ReglagesMaj reglages;
    const auto maj = contexte.reglages_extensions.find("updater");
    if (maj != contexte.reglages_extensions.end()) {
        // The emptiness test must precede [0], because indexing past the end of a const JSON array
        // is undefined. A missing or mistyped entry leaves the setting at its default.
        if (auto a = maj->find("endpoints"); a != maj->end() && a->is_array() && !a->empty() && (*a)[0].is_string())
            reglages.manifeste = (*a)[0].get<std::string>();
        if (auto k = maj->find("pubkey"); k != maj->end() && k->is_string()) reglages.cle_publique = k->get<std::string>();
    }
    reglages.dossier_installation = plateforme::mise_a_jour::dossier_installation_par_defaut();
    reglages.programme = entrees_bureau::programme_courant();
    return reglages;
}

}  // namespace quorlin::cadre::configuration
