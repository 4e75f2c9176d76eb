/*
 * Answers page requests from a table of Brotli-compressed files held in memory. servir turns the
 * request into a list of candidate paths, and the first one that lire_fichier_page can find and
 * decompress becomes the body. The content type is then chosen from the bytes and the path, and an
 * HTML answer gets a policy built from the script hashes. The table is only read and nothing is
 * cached, so each request decompresses its file again.
 */
#include "cadre/fichiers_page.hpp"

#include "cadre/configuration.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace quorlin::cadre::fichiers_page {
namespace {

// A binary search, which relies on the table being sorted by path: a file out of order could be
// missed. lower_bound gives the first path not before the wanted one, so equality still has to be
// checked.
const FichierStocke* trouver(const TablePage& table, std::string_view chemin) {
    auto it = std::lower_bound(table.fichiers.begin(), table.fichiers.end(), chemin,
                               [](const FichierStocke& f, std::string_view c) { return f.chemin < c; });
    if (it == table.fichiers.end() || it->chemin != chemin) return nullptr;
    return &*it;
}

std::optional<std::string> decompresser(std::span<const std::uint8_t> octets) {
    BrotliDecoderState* etat = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (etat == nullptr) return std::nullopt;
    std::string sortie;
    size_t reste_entree = octets.size();
    const std::uint8_t* entree = octets.data();
    // This starting value only lets the loop run its first pass.
    BrotliDecoderResult resultat = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (resultat == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t tampon[16384];
        size_t reste_sortie = sizeof tampon;
        std::uint8_t* suivant = tampon;
        // The decoder moves entree and reste_entree forward itself, so each pass goes on where the
        // last one stopped, with an empty buffer. A 40000-byte file needs at least three passes:
        // 16384, 16384 and 7232 bytes. All the input is given from the start, so a request for
        // more input means a cut stream and ends the loop.
        resultat = BrotliDecoderDecompressStream(etat, &reste_entree, &entree, &reste_sortie,
                                                 &suivant, nullptr);
        sortie.append(reinterpret_cast<const char*>(tampon), sizeof tampon - reste_sortie);
    }
    // Freed before the result is judged, so the broken stream's return releases it too.
    BrotliDecoderDestroyInstance(etat);
    // A stream that ends early or carries bytes after its end counts as broken.
    if (resultat != BROTLI_DECODER_RESULT_SUCCESS || reste_entree != 0) return std::nullopt;
    return sortie;
}

bool commence_par(std::string_view octets, std::string_view signature) {
    return octets.substr(0, signature.size()) == signature;
}

}  // namespace

std::optional<std::string> lire_fichier_page(const TablePage& table, std::string_view chemin) {
    const FichierStocke* f = trouver(table, chemin);
    if (f == nullptr) return std::nullopt;
    return decompresser(f->octets);
}

std::vector<std::string_view> hachages_scripts(const TablePage& table, std::string_view chemin) {
    // The views point into the table's own text, so they hold only as long as that text does.
    std::vector<std::string_view> hachages(table.hachages_scripts.begin(),
                                           table.hachages_scripts.end());
    if (chemin.ends_with(".html")) {
        for (const auto& h : table.hachages_en_ligne)
            if (h.chemin == chemin) hachages.insert(hachages.end(), h.hachages.begin(), h.hachages.end());
    }
    return hachages;
}

std::string_view type_contenu(std::string_view chemin, std::string_view octets) {
    if (commence_par(octets, "wOFF") || commence_par(octets, "wOF2")) return "application/font-woff";
    if (commence_par(octets, "\x89PNG\r\n\x1a\n")) return "image/png";
    const auto point = chemin.rfind('.');
    // The comparison is case-sensitive, and without a dot the extension is empty; both .HTML and
    // no extension end as application/octet-stream.
    const std::string_view extension = point == std::string_view::npos ? "" : chemin.substr(point + 1);
    if (extension == "html") return "text/html";
    if (extension == "js") return "text/javascript";
    if (extension == "css") return "text/css";
    if (extension == "svg") return "image/svg+xml";
    return "application/octet-stream";
}

ReponsePage servir(const TablePage& table, std::string_view demande) {
    // The query plays no part in which file is served ("index.html?vue=mini" is the page entry).
    const std::string_view sans_requete = demande.substr(0, demande.find_first_of("?#"));
    std::string chemin = sans_requete.starts_with('/') ? "" : "/";
    chemin.append(sans_requete);
    if (chemin == "/") chemin = "/index.html";

    // The request guide/a tries /guide/a, /guide/a.html, /guide/a/index.html, then /index.html. An
    // unknown path therefore gets the entry page, and the 500 below is reached only when that page
    // cannot be read either.
    const std::string formes[] = {chemin, chemin + ".html", chemin + "/index.html", "/index.html"};
    for (const auto& forme : formes) {
        std::optional<std::string> octets = lire_fichier_page(table, forme);
        if (!octets) continue;
        ReponsePage reponse;
        // Type and hashes follow the form that was found, not the path asked for: /guide served
        // from /guide.html is HTML. Both are worked out before the bytes are moved into the body.
        reponse.type_contenu = std::string(type_contenu(forme, *octets));
        if (reponse.type_contenu == "text/html") {
            const auto hachages = hachages_scripts(table, forme);
            reponse.entetes.emplace_back("Content-Security-Policy",
                                         configuration::politique_contenu(hachages));
        }
        reponse.corps = std::move(*octets);
        return reponse;
    }
    ReponsePage echec;
    echec.statut = 500;
    echec.type_contenu = "text/plain";
    echec.corps = "fichier de la page introuvable : " + chemin;
    return echec;
}

}  // namespace quorlin::cadre::fichiers_page
