#pragma once
// The page files stored in the program: a constant table built from dist/ when the program is
// built (each file one Brotli stream), the script hashes that go with the content security
// policy, and the serving of a request of the page's own scheme.

#include "plateforme/bureau.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::cadre::fichiers_page {

struct FichierStocke {
    std::string_view chemin;              // "/index.html", "/assets/app.js"
    std::span<const std::uint8_t> octets;  // the file as one Brotli stream
};

struct HachagesEnLigne {
    std::string_view chemin;                     // an HTML file
    std::span<const std::string_view> hachages;  // its inline scripts' source expressions
};

// Files sorted by path; "'sha256-…'" source expressions, sorted by their text.
struct TablePage {
    std::span<const FichierStocke> fichiers;
    std::span<const std::string_view> hachages_scripts;
    std::span<const HachagesEnLigne> hachages_en_ligne;
};

// The table generated from dist/.
const TablePage& table_page();

// The decompressed bytes of the file at `chemin`, or none when it is not in the table or its
// stored bytes do not decompress.
std::optional<std::string> lire_fichier_page(const TablePage& table, std::string_view chemin);

// The script hashes that go with the file: every script file's hash, then the inline scripts'
// hashes of that file when it is an HTML file.
std::vector<std::string_view> hachages_scripts(const TablePage& table, std::string_view chemin);

using ReponsePage = plateforme::bureau::ReponsePage;

// Serves the path of a request of the page's scheme (query already dropped or not): the file
// found first among the path, the path + ".html", the path + "/index.html" and "index.html",
// decompressed anew; HTML files carry the content security policy with the script hashes.
ReponsePage servir(const TablePage& table, std::string_view chemin);

// The content type of a file: from its first bytes when they identify a kind of file, else from
// its extension.
std::string_view type_contenu(std::string_view chemin, std::string_view octets);

}  // namespace quorlin::cadre::fichiers_page
